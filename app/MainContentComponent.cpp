#include "MainContentComponent.h"

MainContentComponent::MainContentComponent()
{
    setSize (950, 680);
}

MainContentComponent::~MainContentComponent() = default;

void MainContentComponent::resized()
{
}
