/*
 * Loads a JSON catalogue of settings, accounts, product records and preloaded tokens, and keeps
 * the session tokens the server hands out. load fills everything once. findAccount then turns an
 * e-mail and password into an account index, createToken issues a session for that index,
 * checkToken classifies a token by the time it has left, and getProductListXml renders the
 * products that index may see. Product records are kept as raw JSON objects. Only the session map
 * is guarded by sessionLock, because tokens are created and checked while requests run; the other
 * data is only read after loading.
 */
#include "Catalogue.h"

#include <openssl/evp.h>
#include <openssl/rand.h>

namespace
{
    // Absolute paths are kept as given; relative ones are taken inside the catalogue's folder, so
    // "files" becomes the files subfolder beside the catalogue.
    juce::File resolve (const juce::File& folder, const juce::String& path)
    {
        return juce::File::isAbsolutePath (path) ? juce::File (path) : folder.getChildFile (path);
    }
}

juce::Result Catalogue::load (const juce::File& file)
{
    juce::var root;
    // Anything but a JSON object at the top level is refused, and the path and the parser's
    // message go into the error.
    const auto parsed = juce::JSON::parse (file.loadFileAsString(), root);

    if (parsed.failed() || ! root.isObject())
        return juce::Result::fail ("Cannot read the catalogue " + file.getFullPathName() + ": " + parsed.getErrorMessage());

    const auto folder = file.getParentDirectory();

    apiKey = root["apiKey"].toString();
    rulesToken = root["rulesToken"].toString();
    // Missing keys fall back to install-rules.json and files beside the catalogue, and to a
    // one-hour token lifetime.
    installRulesFile = resolve (folder, root.getProperty ("installRules", "install-rules.json").toString());
    filesFolder = resolve (folder, root.getProperty ("filesFolder", "files").toString());
    tokenLifetimeSeconds = (int) root.getProperty ("tokenLifetimeSeconds", 3600);

    // Preloaded tokens expire relative to load time; expiresIn -60 gives a token that expired a
    // minute before loading, which checkToken reports as expired.
    const auto now = juce::Time::currentTimeMillis();

    if (auto* list = root["accounts"].getArray())
    {
        for (auto& a : *list)
        {
            Account account;
            account.email = a["email"].toString();
            account.password = a["password"].toString();
            account.passwordSHA256 = a["passwordSHA256"].toString();

            if (auto* ids = a["products"].getArray())
                for (auto& id : *ids)
                    account.products.add (id.toString());

            // The sessions below use accounts.size() - 1, the index of the account just added,
            // which is the index the other methods take.
            accounts.add (account);

            // Sessions the catalogue starts with, for tests: a token and the
            // seconds it has left (negative: already expired).
            if (auto* tokens = a["tokens"].getArray())
                for (auto& t : *tokens)
                    sessions[t["token"].toString()] = { accounts.size() - 1,
                                                        now + (juce::int64) (double) t.getProperty ("expiresIn", 3600) * 1000 };
        }
    }

    // Product records stay as raw JSON so getProductListXml can copy any property into an
    // attribute.
    if (auto* list = root["products"].getArray())
        products = *list;

    return juce::Result::ok();
}

juce::String Catalogue::sha256Hex (const juce::String& text)
{
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EVP_Digest (text.toRawUTF8(), text.getNumBytesAsUTF8(), digest, &length, EVP_sha256(), nullptr);
    // The digest becomes hex with no separators, so 32 bytes give 64 characters.
    return juce::String::toHexString (digest, (int) length, 0);
}

int Catalogue::findAccount (const juce::String& email, const juce::String& password) const
{
    // Only the first account whose e-mail matches, ignoring case, is checked; a wrong password
    // there returns -1 without looking further.
    for (int i = 0; i < accounts.size(); ++i)
    {
        const auto& a = accounts.getReference (i);

        if (! a.email.equalsIgnoreCase (email))
            continue;

        if (a.passwordSHA256.isNotEmpty())
        {
            // "salt$hex", hex = SHA-256 of salt followed by the password.
            const auto salt = a.passwordSHA256.upToFirstOccurrenceOf ("$", false, false);
            const auto hash = a.passwordSHA256.fromFirstOccurrenceOf ("$", false, false);
            // The stored hex is compared ignoring case, so upper- or lower-case digests in the
            // catalogue both match.
            return sha256Hex (salt + password).equalsIgnoreCase (hash) ? i : -1;
        }

        // The plain password is used only when no hash is set, and an empty one never matches.
        return a.password.isNotEmpty() && a.password == password ? i : -1;
    }

    return -1;
}

juce::String Catalogue::createToken (int account)
{
    unsigned char bytes[24];

    // 24 bytes give a 32-character Base64 token; if OpenSSL fails, JUCE's system random fills the
    // buffer instead.
    if (RAND_bytes (bytes, sizeof (bytes)) != 1)
        juce::Random::getSystemRandom().fillBitsRandomly (bytes, sizeof (bytes));

    const auto token = juce::Base64::toBase64 (bytes, sizeof (bytes));

    // Only the map write is locked; the random bytes are made outside the lock.
    std::lock_guard<std::mutex> lock (sessionLock);
    sessions[token] = { account, juce::Time::currentTimeMillis() + (juce::int64) tokenLifetimeSeconds * 1000 };
    return token;
}

Catalogue::TokenState Catalogue::checkToken (const juce::String& token, int& account) const
{
    std::lock_guard<std::mutex> lock (sessionLock);
    const auto found = sessions.find (token);

    if (found == sessions.end())
        return TokenState::unknown;

    // The account is set for expired tokens too, so a caller can still tell whose session lapsed.
    account = found->second.account;
    const auto left = found->second.expiresMs - juce::Time::currentTimeMillis();

    if (left <= 0)
        return TokenState::expired;

    // tokenLifetimeSeconds * 500 is half the lifetime in milliseconds: with 3600 s, a token with
    // under 1,800,000 ms left is nearExpiry.
    return left < (juce::int64) tokenLifetimeSeconds * 500 ? TokenState::nearExpiry : TokenState::valid;
}

juce::String Catalogue::getProductListXml (int account, const juce::String& baseURL) const
{
    juce::XmlElement list ("PRODUCTS");

    // An out-of-range account gives an empty PRODUCTS element, not an error.
    if (! juce::isPositiveAndBelow (account, accounts.size()))
        return list.toString();

    const auto& allowed = accounts.getReference (account).products;

    for (auto& p : products)
    {
        auto* object = p.getDynamicObject();

        // Entries that are not JSON objects are skipped, and "*" in the account's list admits
        // every product.
        if (object == nullptr || ! (allowed.contains ("*") || allowed.contains (p["id"].toString())))
            continue;

        auto* element = list.createNewChildElement ("PRODUCT");

        for (auto& property : object->getProperties())
        {
            // The file property is a path inside filesFolder and is not sent to the client.
            if (property.name.toString() == "file")
                continue;

            element->setAttribute (property.name, property.value.toString().replace ("{base}", baseURL));
        }

        // The size follows the served file unless the catalogue gives one.
        if (! object->hasProperty ("sizeKB") && object->hasProperty ("file"))
        {
            const auto file = filesFolder.getChildFile (p["file"].toString());

            // Sizes round up to whole kilobytes: 1025 bytes give 2.
            if (file.existsAsFile())
                element->setAttribute ("sizeKB", (int) ((file.getSize() + 1023) / 1024));
        }
    }

    return list.toString();
}
