#pragma once

#include <app/Identifiers.h>

#include "support/TestEnvironment.h"

#include <gtest/gtest.h>

#include <sys/mount.h>

namespace velmora_test
{

/** A small tmpfs mounted on a folder for the test (a full disk, a read-only
    folder); unmounted afterwards. Needs root; check isMounted().
*/
class ScopedTmpfs
{
public:
    ScopedTmpfs (const juce::File& mountPoint, const juce::String& sizeOption, bool readOnly = false)
        : folder (mountPoint)
    {
        folder.createDirectory();
        mounted = ::mount ("tmpfs", folder.getFullPathName().toRawUTF8(), "tmpfs",
                           readOnly ? MS_RDONLY : 0, sizeOption.toRawUTF8()) == 0;
    }

    ~ScopedTmpfs()
    {
        if (mounted)
            ::umount2 (folder.getFullPathName().toRawUTF8(), MNT_DETACH);
    }

    bool isMounted() const noexcept   { return mounted; }

private:
    juce::File folder;
    bool mounted = false;
};

/** Registers, in the test's XDG folders, a handler for documents, packages and
    folders that records what it was asked to open, one path a line.
*/
struct RecordingOpener
{
    RecordingOpener()
    {
        const auto home = TestEnvironment::getHome();
        log = home.getChildFile ("opened.log");
        log.deleteFile();

        const auto handler = writeExecutableScript (home.getChildFile ("bin/record-open"),
                                 "#!/bin/sh\nprintf '%s\\n' \"$1\" >> '" + log.getFullPathName() + "'\n");

        const juce::StringArray types { "application/pdf", "text/plain", "inode/directory",
                                        "application/vnd.debian.binary-package", "application/octet-stream",
                                        "application/x-executable" };

        const auto applications = home.getChildFile (".local/share/applications");
        applications.createDirectory();
        applications.getChildFile ("velmora-test-open.desktop").replaceWithText (
            "[Desktop Entry]\nType=Application\nName=Record Open\nExec=" + handler.getFullPathName() + " %f\n"
            "MimeType=" + types.joinIntoString (";") + ";\nNoDisplay=true\n", false, false, "\n");

        juce::String defaults ("[Default Applications]\n");

        for (auto& type : types)
            defaults << type << "=velmora-test-open.desktop\n";

        home.getChildFile (".config").createDirectory();
        home.getChildFile (".config/mimeapps.list").replaceWithText (defaults, false, false, "\n");
    }

    juce::StringArray getOpened() const
    {
        return juce::StringArray::fromLines (log.loadFileAsString().trim());
    }

    juce::File log;

    // xdg-open looks for desktop handlers only when a display is named.
    ScopedEnvironmentVariable display { "DISPLAY", ":97" };
    ScopedEnvironmentVariable desktop { "XDG_CURRENT_DESKTOP", "" };
    ScopedEnvironmentVariable browser { "BROWSER", "/bin/false" };
};

/** A product node as the product list makes it. */
inline juce::ValueTree makeProduct (const juce::String& id, const juce::String& name, const juce::String& url,
                                    const juce::String& version = "1.2")
{
    juce::ValueTree product (IDs::PRODUCT);
    product.setProperty (IDs::id, id, nullptr);
    product.setProperty (IDs::name, name, nullptr);
    product.setProperty (IDs::version, version, nullptr);
    product.setProperty ("linuxURL", url, nullptr);
    return product;
}

/** The files in a folder whose name holds "_temp" (partial downloads). */
inline juce::Array<juce::File> findPartialFiles (const juce::File& folder)
{
    juce::Array<juce::File> partial;

    for (const auto& entry : juce::RangedDirectoryIterator (folder, false, "*", juce::File::findFilesAndDirectories | juce::File::ignoreHiddenFiles))
        if (entry.getFile().getFileName().contains ("_temp"))
            partial.add (entry.getFile());

    return partial;
}

} // namespace velmora_test
