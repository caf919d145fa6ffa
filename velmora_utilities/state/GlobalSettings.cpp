#include "GlobalSettings.h"
#include "../platform/StandardFolders.h"
#include "../platform/UserFiles.h"

#include <set>

namespace velmora_utilities
{

namespace
{
    const juce::Identifier settingsType { "SETTINGS" };
}

GlobalSettings::GlobalSettings (const juce::File& settingsFile)
    : file (settingsFile),
      fileWatcher (settingsFile),
      lock (settingsFile)
{
    // The lock file lives in the settings folder, so the folder comes first.
    UserFiles::preparePrivateFolder (file.getParentDirectory());

    const SettingsLock::ScopedLockType scopedLock (lock);

    removeLeftoverTemporaryFiles();

    if (readFile (file, tree))
        lastSeenInFile = getPropertyTexts (tree);
    else
        tree = juce::ValueTree (settingsType);

    sync();

    tree.addListener (this);
    fileWatcher.addListener (this);
}

GlobalSettings::~GlobalSettings()
{
    // First the watcher (waiting for a merge it may be running on the message
    // thread), then the tree, under the lock its other users hold.
    fileWatcher.removeListener (this);

    const SettingsLock::ScopedLockType scopedLock (lock);
    tree.removeListener (this);
}

void GlobalSettings::removeLeftoverTemporaryFiles()
{
    // Writes make their temporary sibling while holding the lock, so one found
    // by a holder of the lock belongs to a writer that died part way.
    const auto pattern = "." + file.getFileName() + ".??????";

    for (auto& leftover : file.getParentDirectory().findChildFiles (juce::File::findFiles, false, pattern))
        if (! leftover.isSymbolicLink())
            leftover.deleteFile();
}

juce::ValueTree GlobalSettings::getTree() const
{
    return tree;
}

juce::File GlobalSettings::getDefaultFile (const juce::String& folderName, const juce::String& fileName)
{
    return StandardFolders::getUserApplicationDataFolder().getChildFile (folderName).getChildFile (fileName);
}

juce::Result GlobalSettings::getLastWriteResult() const
{
    const SettingsLock::ScopedLockType scopedLock (lock);
    return lastWriteResult;
}

void GlobalSettings::sync()
{
    const SettingsLock::ScopedLockType scopedLock (lock);

    if (isReloading)
        return;

    mergeFileIntoTree();

    const auto text = createFileText (tree);

    if (! file.getParentDirectory().isDirectory())
        UserFiles::preparePrivateFolder (file.getParentDirectory());

    lastWriteResult = UserFiles::replaceFileContent (file, text.toRawUTF8(), text.getNumBytesAsUTF8());

    if (lastWriteResult.wasOk())
    {
        lastSeenInFile = getPropertyTexts (tree);
        fileWatcher.markCurrentStateAsSeen();
    }
}

void GlobalSettings::mergeChangesFromFile()
{
    const SettingsLock::ScopedLockType scopedLock (lock);
    mergeFileIntoTree();
}

void GlobalSettings::fileChanged()
{
    mergeChangesFromFile();
}

bool GlobalSettings::mergeFileIntoTree()
{
    juce::ValueTree fromFile;

    if (! readFile (file, fromFile))
        return false;

    const auto fileTexts = getPropertyTexts (fromFile);

    if (fileTexts == lastSeenInFile)
        return true;

    // What was changed here since the file was last seen stays as it is here.
    const auto treeTexts = getPropertyTexts (tree);
    std::set<juce::String> changedHere;

    for (auto* texts : { &treeTexts, static_cast<const PropertyTexts*> (&lastSeenInFile) })
    {
        for (auto& [name, value] : *texts)
        {
            const auto inTree = treeTexts.find (name);
            const auto seen = lastSeenInFile.find (name);
            const bool same = (inTree == treeTexts.end()) == (seen == lastSeenInFile.end())
                               && (inTree == treeTexts.end() || inTree->second == seen->second);

            if (! same)
                changedHere.insert (name);
        }
    }

    // Nothing of the merge is written back from inside the listener calls; the
    // caller writes (or not) once the merge is complete.
    const juce::ScopedValueSetter<bool> reloading (isReloading, true);

    for (int i = tree.getNumProperties(); --i >= 0;)
    {
        const auto name = tree.getPropertyName (i);

        if (! fromFile.hasProperty (name) && changedHere.count (name.toString()) == 0)
            tree.removeProperty (name, nullptr);
    }

    for (int i = 0; i < fromFile.getNumProperties(); ++i)
    {
        const auto name = fromFile.getPropertyName (i);

        if (changedHere.count (name.toString()) == 0)
            tree.setProperty (name, fromFile.getProperty (name), nullptr);
    }

    lastSeenInFile = fileTexts;
    return true;
}

GlobalSettings::PropertyTexts GlobalSettings::getPropertyTexts (const juce::ValueTree& source)
{
    PropertyTexts texts;

    for (int i = 0; i < source.getNumProperties(); ++i)
    {
        const auto name = source.getPropertyName (i);
        texts[name.toString()] = source.getProperty (name).toString();
    }

    return texts;
}

juce::String GlobalSettings::createFileText (const juce::ValueTree& source)
{
    if (! source.isValid())
        return {};

    const auto xml = source.createXml();

    if (xml == nullptr)
        return {};

    juce::XmlElement::TextFormat format;
    format.newLineChars = "\r\n";
    format.lineWrapLength = 60;

    return xml->toString (format);
}

bool GlobalSettings::readFile (const juce::File& settingsFile, juce::ValueTree& result)
{
    juce::String text;

    if (! UserFiles::readTextFile (settingsFile, text))
        return false;

    // The parser accepts a document that stops inside the root's start tag (as
    // a file cut short by a writer that does not replace it whole would); such
    // a file is not taken, or the properties past the cut would be lost.
    if (! text.trimEnd().endsWithChar ('>'))
        return false;

    const auto xml = juce::parseXML (text);

    if (xml == nullptr)
        return false;

    auto parsed = juce::ValueTree::fromXml (*xml);

    if (! parsed.isValid())
        return false;

    result = parsed;
    return true;
}

void GlobalSettings::valueTreePropertyChanged (juce::ValueTree&, const juce::Identifier&) { sync(); }
void GlobalSettings::valueTreeChildAdded (juce::ValueTree&, juce::ValueTree&)             { sync(); }
void GlobalSettings::valueTreeChildRemoved (juce::ValueTree&, juce::ValueTree&, int)      { sync(); }
void GlobalSettings::valueTreeChildOrderChanged (juce::ValueTree&, int, int)              { sync(); }
void GlobalSettings::valueTreeParentChanged (juce::ValueTree&)                            { sync(); }
void GlobalSettings::valueTreeRedirected (juce::ValueTree&)                               { sync(); }

} // namespace velmora_utilities
