/*
 * Builds the main window's content: a download-manager panel, created on the shared settings file,
 * that fills the whole component.
 */
#include "MainContentComponent.h"

#include <velmora_utilities/panel/DownloadManagerLoginPage.h>
#include <velmora_utilities/state/GlobalSettings.h>

MainContentComponent::MainContentComponent()
    : downloadManager (velmora_utilities::GlobalSettings::getDefaultFile ("Velmora", "VelmoraDownloads.xml"),
                       {},
                       [this] { downloadManagerChanged(); },
                       {})
{
    addAndMakeVisible (downloadManager);

    // The login page may be absent, so the first sign-in starts only when it exists.
    if (downloadManager.loginPage != nullptr)
        downloadManager.loginPage->attemptLoginAsync();

    setSize (950, 680);
}

MainContentComponent::~MainContentComponent() = default;

void MainContentComponent::paint (juce::Graphics& g)
{
    g.fillAll (getLookAndFeel().findColour (juce::ResizableWindow::backgroundColourId));
}

void MainContentComponent::resized()
{
    downloadManager.setBounds (getLocalBounds());
}

// Each change reported by the panel makes it visible again and lays it out afresh.
void MainContentComponent::downloadManagerChanged()
{
    downloadManager.setVisible (true);
    resized();
}
