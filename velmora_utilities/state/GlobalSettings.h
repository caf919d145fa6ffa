#pragma once

#include "FileWatcher.h"
#include "SettingsLock.h"

#include <juce_data_structures/juce_data_structures.h>

#include <map>

namespace velmora_utilities
{

/** The settings tree that the vendor's applications share through one XML file
    per user.

    Every change to the tree is written to the file at once, under the settings
    lock. Before writing, the file's current content is merged into the tree, so
    that a change another writer made a moment ago (and that the watcher has not
    picked up yet) is kept: for each property, a value changed here since this
    object last saw the file wins, every other property takes the file's value.
    Once a second the watcher looks at the file and merges outside changes into
    the tree, so that the tree's listeners see them.

    Readers and writers of the tree hold getLock() around each access; the tree
    listeners and the watcher take it themselves. Several objects on the same
    file may exist in one process; they keep in step through the file.
*/
class GlobalSettings : private juce::ValueTree::Listener,
                       private FileWatcher::Listener
{
public:
    /** Opens the settings file: creates its folder if needed, removes what a
        writer that died part way left behind, loads the file (a missing, empty
        or unreadable file gives an empty "SETTINGS" tree), writes it back at
        once and starts watching it.
    */
    explicit GlobalSettings (const juce::File& settingsFile);
    ~GlobalSettings() override;

    /** A handle to the settings tree. */
    juce::ValueTree getTree() const;

    /** The lock that guards the tree and the file. */
    const SettingsLock& getLock() const noexcept { return lock; }

    /** The settings file. */
    const juce::File& getFile() const noexcept { return file; }

    /** The settings file in the user's application data folder. */
    static juce::File getDefaultFile (const juce::String& folderName, const juce::String& fileName);

    /** Writes the tree to the file, merging the file's current content first.
        A failed write is not reported; the tree keeps its changes and the next
        change writes them again.
    */
    void sync();

    /** Merges the file's current content into the tree now, under the lock,
        without writing. Call it (holding the lock) before a read-modify-write of
        a property that other programs change too. A file that does not parse is
        ignored.
    */
    void mergeChangesFromFile();

    /** The result of the last write attempt. */
    juce::Result getLastWriteResult() const;

    /** The text of a settings file for the tree: UTF-8, CR LF, the XML
        declaration, an empty line and the root element with one attribute per
        property, lines wrapped after 60 characters of attributes.
    */
    static juce::String createFileText (const juce::ValueTree& tree);

    /** Reads a settings file; false when it is missing or is not XML. */
    static bool readFile (const juce::File& file, juce::ValueTree& result);

private:
    using PropertyTexts = std::map<juce::String, juce::String>;

    void valueTreePropertyChanged (juce::ValueTree&, const juce::Identifier&) override;
    void valueTreeChildAdded (juce::ValueTree&, juce::ValueTree&) override;
    void valueTreeChildRemoved (juce::ValueTree&, juce::ValueTree&, int) override;
    void valueTreeChildOrderChanged (juce::ValueTree&, int, int) override;
    void valueTreeParentChanged (juce::ValueTree&) override;
    void valueTreeRedirected (juce::ValueTree&) override;

    void fileChanged() override;

    static PropertyTexts getPropertyTexts (const juce::ValueTree& tree);
    void removeLeftoverTemporaryFiles();
    bool mergeFileIntoTree();

    const juce::File file;
    FileWatcher fileWatcher;
    juce::ValueTree tree;
    SettingsLock lock;
    bool isReloading = false;

    // The root properties as this object last saw them in the file (by
    // writing or merging); a property whose value differs from it has been
    // changed here and not written yet.
    PropertyTexts lastSeenInFile;
    juce::Result lastWriteResult { juce::Result::ok() };

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (GlobalSettings)
};

} // namespace velmora_utilities
