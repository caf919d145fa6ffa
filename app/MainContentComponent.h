#pragma once

#include <velmora_utilities/panel/DownloadManager.h>

#include <juce_gui_basics/juce_gui_basics.h>

/** The main window's content: the view tree and the download-manager panel that
    signs the user in. The panel's change callback is where the signed-in state
    is picked up.
*/
class MainContentComponent : public juce::Component
{
public:
    /** Creates the panel on the shared settings file and starts the first
        sign-in attempt, so that a valid stored token signs the user in without
        any input.
    */
    MainContentComponent();
    ~MainContentComponent() override;

    void paint (juce::Graphics&) override;
    void resized() override;

    /** The sign-in panel. */
    velmora_utilities::DownloadManager& getDownloadManager() noexcept   { return downloadManager; }

private:
    void downloadManagerChanged();

    juce::ValueTree viewState { "VIEW" };
    velmora_utilities::DownloadManager downloadManager;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (MainContentComponent)
};
