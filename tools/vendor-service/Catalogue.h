#pragma once

#include <juce_core/juce_core.h>

#include <map>
#include <mutex>

/** The accounts, products and settings that the stand-in vendor service
    serves, read from a JSON catalogue file (format in README.md), and the
    session tokens it hands out.
*/
class Catalogue
{
public:
    /** Loads a catalogue file; relative paths in it are taken from its folder. */
    juce::Result load (const juce::File& file);

    juce::String apiKey;
    juce::String rulesToken;
    juce::File installRulesFile;
    juce::File filesFolder;
    int tokenLifetimeSeconds = 3600;

    enum class TokenState { unknown, valid, nearExpiry, expired };

    /** The account index for an e-mail and password, or -1. */
    int findAccount (const juce::String& email, const juce::String& password) const;

    /** Makes a new session token for an account. */
    juce::String createToken (int account);

    /** The state of a token and, unless unknown, its account. */
    TokenState checkToken (const juce::String& token, int& account) const;

    /** The product list of an account as XML text; "{base}" in any attribute
        becomes `baseURL`.
    */
    juce::String getProductListXml (int account, const juce::String& baseURL) const;

private:
    struct Account
    {
        juce::String email, password, passwordSHA256;
        juce::StringArray products;   // ids, or "*" for all
    };

    struct Session
    {
        int account = -1;
        juce::int64 expiresMs = 0;
    };

    juce::Array<Account> accounts;
    juce::Array<juce::var> products;

    mutable std::mutex sessionLock;
    std::map<juce::String, Session> sessions;

    static juce::String sha256Hex (const juce::String& text);
};
