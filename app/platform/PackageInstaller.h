#pragma once

#include <juce_core/juce_core.h>

namespace platform
{

/** The programs the package installation uses; tests may put wrappers in
    their place.
*/
struct PackageTools
{
    juce::String verifier  = "/usr/bin/debsig-verify";
    juce::String installer = "/usr/bin/dpkg";
};

/** Installs a Debian package without questions, after checking its signature.

    The package is first copied into a fresh folder that only this user (root,
    in the privileged instance) can enter; that copy is checked with
    debsig-verify and the same copy is given to dpkg --install, so nobody can
    swap the bytes between the check and the installation. A package that is
    not signed, is signed by a key the installation does not trust, or is not a
    Debian package never reaches the package tool.

    Configuration: VELMORA_DEBSIG_POLICIES and VELMORA_DEBSIG_KEYRINGS name the
    debsig policy and keyring folders (default: the system's). VELMORA_DPKG_ROOT
    makes dpkg install below another root folder (for tests).
*/
struct PackageInstaller
{
    /** What became of an installation. */
    enum class Outcome
    {
        installed,        ///< the package tool installed it
        notTrusted,       ///< no trusted signature, or not a package: not given to the package tool
        installerFailed,  ///< the package tool ran and reported failure
        couldNotRun       ///< the package could not be copied or a tool could not be started
    };

    using Tools = PackageTools;

    /** Copies, checks and installs a package; blocks until the package tool ends. */
    static Outcome installSilently (const juce::File& package, const Tools& tools = {});

    /** The words of the signature check of a package file. */
    static juce::StringArray getVerifyCommand (const juce::File& package, const Tools& tools = {});

    /** The words of the installation of a package file. */
    static juce::StringArray getInstallCommand (const juce::File& package, const Tools& tools = {});

    /** A private copy of a package: a new folder of mode 0700 holding the copy,
        mode 0600, inside a temporary folder that no other user can rename or
        replace things in (TMPDIR when it is such a folder, else /tmp). Removed
        with its folder when the object goes.
    */
    class StagedCopy
    {
    public:
        explicit StagedCopy (const juce::File& package);
        ~StagedCopy();

        /** The copy, or a non-existent file when copying failed. */
        const juce::File& getFile() const noexcept    { return copy; }
        bool isValid() const noexcept                 { return copy.existsAsFile(); }

    private:
        juce::File folder, copy;

        JUCE_DECLARE_NON_COPYABLE (StagedCopy)
    };
};

} // namespace platform
