// The qvcard commands.
#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <fcntl.h>
#include <unistd.h>

#include "cardlib/soft/card_keys.h"
#include "cardlib/soft/card_layout.h"
#include "cardlib/soft/card_ops.h"
#include "cardlib/soft/card_trace.h"
#include "cardlib/tool/tool.h"
#include "common/lzo_image.h"

namespace qv::card::tool {

namespace {

// The card items `read` and `write` reach. A compressed item is the private
// area seen through LZO1X.
struct Item {
    std::string_view name;
    std::string_view file;
    // Upper bound passed to CardDir::read and checked by cmdWrite; for a compressed item it limits
    // the packed bytes, not the plain ones.
    std::size_t maxStored;
    // When set, read decompresses and write compresses. "private" and "private-image" name the
    // same file and differ only here, so the image form gives the stored bytes unchanged.
    bool compressed = false;
};

// findItem searches these in order; only the certificate entry is refused for writing, so it can
// be read but not written through write.
constexpr Item kItems[] = {
    {"cert", kCertFile, kCertCapacity},
    {"public", kPublicFile, kPublicMax},
    {"private", kPrivateFile, kPrivateCapacity, true},
    {"private-image", kPrivateFile, kPrivateCapacity},
    {"serial", kSerialFile, kCounterMax},
    {"keyid", kKeyIdFile, kCounterMax},
};

// Returns the first entry whose name matches. When writing, the entry stored in the certificate
// file is skipped, so "write cert" fails as an unknown item. fail never returns, so nothing
// follows the loop.
const Item &findItem(std::string_view name, bool writing) {
    for (const Item &item : kItems)
        if (item.name == name && !(writing && item.file == kCertFile)) return item;
    fail("unknown item '" + std::string(name) + "'");
}

// Reads "--name value" options and bare words from args.
struct Options {
    // Valued options in the order given; a repeated option keeps every pair, but value() returns
    // the first.
    std::vector<std::pair<std::string_view, std::string_view>> values;
    std::vector<std::string_view> flags, words;

    // Options and words may be mixed in any order. A name in valued takes the next argument as its
    // value even when that argument starts with "--", and a lone "-" is a word, which readInput
    // then treats as standard input.
    Options(const Args &args, std::initializer_list<std::string_view> valued,
            std::initializer_list<std::string_view> flagNames) {
        for (std::size_t i = 0; i < args.size(); ++i) {
            const std::string_view a = args[i];
            if (std::find(valued.begin(), valued.end(), a) != valued.end()) {
                // A valued option given as the last argument has nothing to take.
                if (i + 1 == args.size()) fail(std::string(a) + " needs a value");
                values.emplace_back(a, args[++i]);
            } else if (std::find(flagNames.begin(), flagNames.end(), a) != flagNames.end()) {
                flags.push_back(a);
            } else if (a.starts_with("--")) {
                fail("unknown option " + std::string(a));
            } else {
                words.push_back(a);
            }
        }
    }
    // Returns a pointer into values, or null when the option was not given; the pointer stays
    // valid while this Options lives.
    const std::string_view *value(std::string_view name) const {
        for (const auto &[n, v] : values)
            if (n == name) return &v;
        return nullptr;
    }
    bool flag(std::string_view name) const {
        return std::find(flags.begin(), flags.end(), name) != flags.end();
    }
};

// Fails unless the number of bare words lies between min and max inclusive; callers pass equal
// bounds for an exact count.
void expectWords(const Options &options, std::size_t min, std::size_t max) {
    if (options.words.size() < min || options.words.size() > max) fail("wrong arguments");
}

// Fails instead of returning null, so callers can use the key directly.
RsaPtr keyFromFile(std::string_view path) {
    RsaPtr key = parsePrivateKey(readInput(path));
    if (!key) fail(std::string(path) + ": no usable RSA private key (512 to 4096 bits)");
    return key;
}

// Turns pairs of hex digits into bytes, e.g. "0a1B" gives {0x0a, 0x1b}. The length must be even,
// non-zero and at most twice kKeyNameMax.
std::vector<std::uint8_t> parseKeyId(std::string_view hex) {
    std::vector<std::uint8_t> id;
    if (hex.empty() || hex.size() % 2 != 0 || hex.size() > 2 * kKeyNameMax)
        fail("key id must be an even number of hex digits");
    for (std::size_t i = 0; i < hex.size(); i += 2) {
        unsigned value = 0;
        const auto [ptr, ec] = std::from_chars(hex.data() + i, hex.data() + i + 2, value, 16);
        // from_chars must consume both digits: "0g" stops after one and fails, as does a leading
        // sign or space, which it does not accept.
        if (ec != std::errc() || ptr != hex.data() + i + 2) fail("key id must be hex digits");
        id.push_back(static_cast<std::uint8_t>(value));
    }
    return id;
}

// Reads the bytes as a little-endian number: {0x01, 0x02} gives 513, shown as "513 (2 bytes)". An
// empty counter shows as "empty".
std::string counterText(const SecureBytes &bytes) {
    if (bytes.empty()) return "empty";
    std::uint32_t value = 0;
    for (std::size_t i = 0; i < bytes.size(); ++i)
        value |= std::uint32_t{bytes[i]} << (8 * i);
    return std::to_string(value) + " (" + std::to_string(bytes.size()) + " bytes)";
}

// Reports a file's size, or why it could not be read, without decoding it; any result other than
// ok, missing or tooLarge is shown as unreadable.
std::string itemSize(const CardDir &dir, std::string_view file, std::size_t max) {
    SecureBytes bytes;
    switch (dir.read(file, bytes, max)) {
    case ReadResult::ok:
        return std::to_string(bytes.size()) + " bytes";
    case ReadResult::missing:
        return "missing";
    case ReadResult::tooLarge:
        return "too large";
    default:
        return "unreadable";
    }
}

// A missing, unreadable or empty certificate file gives "none"; bytes that do not parse still have
// their size reported after "unparseable".
std::string certificateSummary(const CardDir &dir) {
    SecureBytes der;
    if (dir.read(kCertFile, der, kCertCapacity) != ReadResult::ok || der.empty()) return "none";
    const X509Ptr cert = parseCertificate(der);
    std::string subject = "unparseable";
    if (cert) {
        char line[256];
        // X509_NAME_oneline writes at most sizeof line bytes including the terminator, so a long
        // subject is cut short.
        X509_NAME_oneline(X509_get_subject_name(cert.get()), line, sizeof line);
        subject = line;
    }
    return subject + " (" + std::to_string(der.size()) + " bytes)";
}

// Lists each key from listKeys by its display name with the RSA modulus size. A key shows
// "(damaged)" when its file cannot be read within kKeyFileMax or does not decode. With no keys the
// result is "none".
std::string keysSummary(const CardDir &dir) {
    std::string text;
    for (const auto &name : listKeys(dir)) {
        SecureBytes der;
        const RsaPtr key = dir.read(keyFileName(name), der, kKeyFileMax) == ReadResult::ok
                               ? decodeKey(der)
                               : nullptr;
        text += text.empty() ? "" : ", ";
        text += displayKeyName(name);
        text += key ? " (RSA " + std::to_string(RSA_bits(key.get())) + ")" : " (damaged)";
    }
    return text.empty() ? "none" : text;
}

} // namespace

// The PIN, key and certificate are all checked before the session locks the directory, so bad
// input fails without touching the card. Card::any keeps Session from calling ensureCard, so the
// card checked below is the one already in the directory.
int cmdInit(const Args &args) {
    const Options options(args, {"--pin", "--key", "--cert"}, {"--force"});
    expectWords(options, 0, 0);
    Provision provision;
    const std::string_view *pin = options.value("--pin");
    // Without --pin the default PIN is used; either way it must be 1 to kPinMax characters.
    const std::string_view pinText = pin != nullptr ? *pin : kDefaultPin;
    if (pinText.empty() || pinText.size() > kPinMax) fail("the PIN must be 1 to 256 characters");
    computePinDigest(keyNameOf(pinText), provision.pin);
    if (const std::string_view *key = options.value("--key")) provision.key = keyFromFile(*key);
    if (const std::string_view *certPath = options.value("--cert")) {
        const X509Ptr cert = parseCertificate(readInput(*certPath));
        // i2d_X509 with a null output only measures the DER encoding; a failed parse gives 0, so
        // both cases fail below.
        const int len = cert ? i2d_X509(cert.get(), nullptr) : 0;
        if (len <= 0 || static_cast<std::size_t>(len) > kCertCapacity)
            fail(std::string(*certPath) + ": no usable certificate");
        provision.cert.resize(static_cast<std::size_t>(len));
        unsigned char *p = provision.cert.data();
        // The second call writes the DER into cert's buffer and advances p past it.
        i2d_X509(cert.get(), &p);
    }
    Session session(Session::Card::any);
    // Without --force an existing card stops init here.
    if (cardExists(session.dir()) && !options.flag("--force"))
        fail("a card exists in " + session.dir().path() + " (use --force to replace it)");
    // completeProvision runs only after the existence check, so a refused init generates nothing.
    if (completeProvision(provision) != kOk) fail("cannot generate the key or certificate");
    if (createCard(session.dir(), provision) != kOk) fail("cannot write the card");
    return 0;
}

// Reads each part of the card on its own and prints one line for each, so a damaged file shows as
// damaged or missing instead of ending the command.
int cmdStatus(const Args &args) {
    expectWords(Options(args, {}, {}), 0, 0);
    const Session session;
    const CardDir &dir = session.dir();
    SecureBytes pin, serial, keyId;
    // The PIN counts as set only when the digest file holds exactly kPinDigestSize bytes.
    const bool pinSet =
        dir.read(kPinFile, pin, kPinDigestSize) == ReadResult::ok && pin.size() == kPinDigestSize;
    bool present = false;
    const Status presence = readPresent(dir, present);
    const bool serialOk = dir.read(kSerialFile, serial, kCounterMax) == ReadResult::ok;
    const bool keyIdOk = dir.read(kKeyIdFile, keyId, kCounterMax) == ReadResult::ok;
    // Newlines in the formatFaults text become commas and the last character is dropped, e.g.
    // "a\nb\n" becomes "a,b".
    std::string faults = formatFaults(readFaults(dir));
    std::replace(faults.begin(), faults.end(), '\n', ',');
    if (!faults.empty()) faults.pop_back();
    std::printf("card: %s\n", dir.path().c_str());
    std::printf("PIN: %s\n", pinSet ? "set" : "missing or damaged");
    std::printf("keys: %s\n", keysSummary(dir).c_str());
    std::printf("certificate: %s\n", certificateSummary(dir).c_str());
    std::printf("public area: %s\n", itemSize(dir, kPublicFile, kPrivateCapacity).c_str());
    std::printf("private area: %s\n", itemSize(dir, kPrivateFile, kPrivateCapacity).c_str());
    std::printf("serial: %s\n", serialOk ? counterText(serial).c_str() : "damaged");
    std::printf("key id: %s\n", keyIdOk ? counterText(keyId).c_str() : "damaged");
    std::printf("faults: %s\n", faults.empty() ? "none" : faults.c_str());
    // A failed readPresent shows as damaged, whatever present holds.
    std::printf("present: %s\n", presence != kOk ? "damaged" : present ? "yes" : "no");
    return 0;
}

// Writes the item's stored bytes to standard output. For the compressed item they are first
// inflated, up to kPrivatePlainMax plain bytes.
int cmdRead(const Args &args) {
    const Options options(args, {}, {});
    expectWords(options, 1, 1);
    const Item &item = findItem(options.words[0], false);
    const Session session;
    SecureBytes stored;
    if (session.dir().read(item.file, stored, item.maxStored) != ReadResult::ok)
        fail(std::string(item.name) + " is missing or damaged");
    // An empty private area is written out empty instead of being passed to the decompressor.
    if (item.compressed && !stored.empty()) {
        SecureBytes plain;
        if (!decompressImage(stored, kPrivatePlainMax, plain))
            fail("the private image does not decompress");
        writeOutput(plain);
    } else {
        writeOutput(stored);
    }
    return 0;
}

// The input is read and, for the private item, compressed before the session is opened, so the
// card lock is not held while the input is read.
int cmdWrite(const Args &args) {
    const Options options(args, {}, {});
    expectWords(options, 2, 2);
    const Item &item = findItem(options.words[0], true);
    SecureBytes data = readInput(options.words[1]);
    // Empty input is stored empty, matching how cmdRead skips decompression for an empty area.
    if (item.compressed && !data.empty()) {
        if (data.size() > kPrivatePlainMax) fail("more than 10240 bytes");
        SecureBytes packed;
        if (!compressImage(data, packed)) fail("LZO compression failed");
        data.swap(packed);
    }
    // The limit applies to what is stored, so for "private" the compressed size is what must fit.
    if (data.size() > item.maxStored)
        fail(std::string(item.name) + " holds at most " + std::to_string(item.maxStored) +
             " bytes");
    const Session session;
    if (!session.dir().write(item.file, data)) fail("cannot write the card");
    return 0;
}

// Stores a key under the id given in hex; without --key, a new key of kDefaultKeyBits is
// generated.
int cmdAddKey(const Args &args) {
    const Options options(args, {"--key"}, {});
    expectWords(options, 1, 1);
    const std::vector<std::uint8_t> id = parseKeyId(options.words[0]);
    const std::string_view *path = options.value("--key");
    const RsaPtr key = path != nullptr ? keyFromFile(*path) : generateKey(kDefaultKeyBits);
    // Only generateKey can give null here, since keyFromFile fails instead.
    if (!key) fail("cannot generate the key");
    const Session session;
    if (!storeKey(session.dir(), id, *key)) fail("cannot write the card");
    return 0;
}

// Sets how many more times an operation is to fail, or clears every fault. The session is opened
// before the words are checked, so even a rejected call creates the default card where there is
// none.
int cmdFail(const Args &args) {
    const Options options(args, {}, {"--clear"});
    const Session session;
    if (options.flag("--clear")) expectWords(options, 0, 0);
    // Both "--clear" and the single word "none" write an empty Faults.
    if (options.flag("--clear") || (options.words.size() == 1 && options.words[0] == "none")) {
        if (!writeFaults(session.dir(), Faults{})) fail("cannot write the card");
        return 0;
    }
    expectWords(options, 1, 2);
    const auto op = opFromName(options.words[0]);
    if (!op) fail("unknown operation '" + std::string(options.words[0]) + "'");
    // Without a count, the operation fails once.
    long count = 1;
    if (options.words.size() == 2) {
        const std::string_view n = options.words[1];
        const auto [ptr, ec] = std::from_chars(n.data(), n.data() + n.size(), count);
        // The name is checked first because from_chars fails on "always". For example, "3" gives
        // 3, while "-1" and "3x" fail.
        if (n == "always")
            count = Faults::kAlways;
        else if (ec != std::errc() || ptr != n.data() + n.size() || count < 0)
            fail("count must be a number or 'always'");
    }
    // Other operations keep the counts already stored; only the named one changes, and 0 is
    // accepted.
    Faults faults = readFaults(session.dir());
    faults.remaining[static_cast<std::size_t>(*op)] = count;
    if (!writeFaults(session.dir(), faults)) fail("cannot write the card");
    return 0;
}

int cmdPresent(const Args &args) {
    const Options options(args, {}, {});
    expectWords(options, 1, 1);
    const std::string_view answer = options.words[0];
    if (answer != "yes" && answer != "no") fail("say yes or no");
    const Session session;
    if (writePresent(session.dir(), answer == "yes") != kOk) fail("cannot write the card");
    return 0;
}

// Prints or empties the card log without a Session, so it takes no lock and never creates a card.
int cmdLog(const Args &args) {
    const Options options(args, {}, {"--clear"});
    expectWords(options, 0, 0);
    const std::string dir = cardDirectory();
    if (dir.empty()) fail("no card directory: set QVCARD_DIR or HOME");
    const std::string path = CardDir(dir).file(kLogFile);
    if (options.flag("--clear")) {
        // Truncated in place: the libraries keep the log open for appending.
        const int fd = ::open(path.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
        // Without O_CREAT a missing log stays missing, and a failed open is ignored.
        if (fd >= 0) ::close(fd);
        return 0;
    }
    // Read to the end as it is now: other processes may be appending.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    // A log that does not exist prints nothing and succeeds; other open errors fail.
    if (fd < 0) {
        if (errno != ENOENT) fail("cannot read the log");
        return 0;
    }
    std::uint8_t buffer[8192];
    ssize_t n;
    // Interrupted reads are retried. The loop ends at end of file or on another error, and each
    // chunk is written out as soon as it is read.
    while ((n = ::read(fd, buffer, sizeof buffer)) > 0 || (n < 0 && errno == EINTR))
        if (n > 0) writeOutput({buffer, static_cast<std::size_t>(n)});
    ::close(fd);
    // n still holds the last read's result, so a read error fails only after the descriptor is
    // closed.
    if (n < 0) fail("cannot read the log");
    return 0;
}

} // namespace qv::card::tool
