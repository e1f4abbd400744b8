#include "headerblock.h"

#include <QStringDecoder>

#include <algorithm>
#include <array>
#include <cstring>

namespace {

bool isBlank(char c)
{
    return c == ' ' || c == '\t';
}

// Printable ASCII but the colon: what a field name is made of.
struct NameBytes
{
    bool ok[256] = {};
    constexpr NameBytes()
    {
        for (int i = 33; i < 127; ++i)
            ok[i] = i != ':';
    }
};

constexpr NameBytes nameBytes;

bool isNameByte(char c)
{
    return nameBytes.ok[uchar(c)];
}

// The end of the name bytes from p on. Eight bytes at a time while all eight are name bytes:
// none below 33 (w - 33 borrows into a clear high bit), none above 126 (w + 1 or w itself sets
// one), no colon (w ^ ':' has a zero byte); each test is exact for "any byte", which is all
// that is asked.
const char *nameBytesFrom(const char *p, const char *stop)
{
    constexpr quint64 ones = 0x0101010101010101ull, highs = 0x8080808080808080ull;
    for (; stop - p >= 8; p += 8) {
        quint64 w;
        std::memcpy(&w, p, 8);
        const quint64 colon = w ^ (ones * ':');
        const quint64 outside = ((w - ones * 33) & ~w) | (w + ones) | w | ((colon - ones) & ~colon);
        if (outside & highs)
            break;
    }
    while (p < stop && isNameByte(*p))
        ++p;
    return p;
}

QByteArrayView trimmed(QByteArrayView v)
{
    qsizetype b = 0, e = v.size();
    while (b < e && isBlank(v[b]))
        ++b;
    while (e > b && isBlank(v[e - 1]))
        --e;
    return v.sliced(b, e - b);
}

struct EightBitSet
{
    const char *name;
    std::array<char16_t, 128> upper;
};

const EightBitSet eightBitSets[] = {
#include "charsettables.inc"
};

// Lower case, and "iso8859-2", "iso_8859-2", "latin2"-style spellings brought to one name.
QByteArray canonicalCharset(QByteArrayView name)
{
    // The names nearly every message uses, without an allocation each.
    static const QByteArray common[] = {QByteArrayLiteral("utf-8"), QByteArrayLiteral("iso-8859-1"),
                                        QByteArrayLiteral("us-ascii")};
    for (const QByteArray &c : common) {
        if (name.size() == c.size() && qstrnicmp(name.data(), c.constData(), name.size()) == 0)
            return c;
    }
    QByteArray n = name.toByteArray().toLower();
    // RFC 2231 allows a language after "*" in an encoded word's charset.
    const qsizetype star = n.indexOf('*');
    if (star >= 0)
        n.truncate(star);
    n.replace('_', '-');
    if (n.startsWith("iso8859-"))
        n.insert(3, '-');
    else if (n.startsWith("iso-8859") && n.size() > 8 && n.at(8) != '-')
        n.insert(8, '-');
    if (n.startsWith("cp125") && n.size() == 6)
        n = "windows-" + n.mid(2);
    else if (n.startsWith("x-cp125") && n.size() == 8)
        n = "windows-" + n.mid(4);
    else if (n.startsWith("windows125") && n.size() == 11)
        n = "windows-" + n.mid(7);
    static const struct
    {
        const char *alias;
        const char *name;
    } aliases[] = {{"utf8", "utf-8"},         {"us-ascii", "us-ascii"},  {"ascii", "us-ascii"},
                   {"latin1", "iso-8859-1"},  {"l1", "iso-8859-1"},      {"latin2", "iso-8859-2"},
                   {"latin-2", "iso-8859-2"}, {"latin9", "iso-8859-15"}, {"koi8r", "koi8-r"}};
    for (const auto &a : aliases) {
        if (n == a.alias)
            return a.name;
    }
    return n;
}

} // namespace

HeaderBlock::HeaderBlock(const QByteArray &header)
{
    const char *p = header.constData();
    const char *const end = p + header.size();
    // The text after the status line begins with that line's break.
    while (p < end && (*p == '\r' || *p == '\n'))
        ++p;
    Field *open = nullptr;
    while (p < end) {
        const char *lineEnd = static_cast<const char *>(std::memchr(p, '\n', std::size_t(end - p)));
        const char *stop = lineEnd ? lineEnd : end;
        const char *next = lineEnd ? lineEnd + 1 : end;
        if (stop > p && stop[-1] == '\r')
            --stop;
        const QByteArrayView line(p, stop - p);
        if (line.isEmpty() || line == ".")
            break;
        if (isBlank(line[0])) {
            if (open) // the raw value runs on to the end of this line
                open->raw = QByteArrayView(open->raw.data(), stop - open->raw.data());
        } else {
            open = nullptr;
            // The name runs to the colon: printable ASCII, blanks only between it and the colon.
            const char *q = nameBytesFrom(p, stop);
            const char *const nameEnd = q;
            while (q < stop && isBlank(*q))
                ++q;
            const bool valid = q < stop && *q == ':';
            if (valid && nameEnd > p) {
                const QByteArrayView name(p, nameEnd - p);
                const uint key = nameKey(name);
                m_fields.append({name, QByteArrayView(q + 1, stop - (q + 1)), key});
                const uint bit = keyBit(key);
                m_keyBits[bit / 64] |= quint64(1) << (bit % 64);
                open = &m_fields.back();
            }
        }
        p = next;
    }
}

namespace {

bool hasLineBreak(QByteArrayView t)
{
    return std::memchr(t.data(), '\n', std::size_t(t.size())) ||
           std::memchr(t.data(), '\r', std::size_t(t.size()));
}

} // namespace

QByteArrayView HeaderBlock::unfolded(QByteArrayView raw, QByteArray *buffer)
{
    const QByteArrayView t = trimmed(raw);
    if (t.isEmpty() || !hasLineBreak(t))
        return t;
    *buffer = unfold(t);
    return *buffer;
}

QByteArray HeaderBlock::unfold(QByteArrayView raw)
{
    const QByteArrayView t = trimmed(raw);
    if (t.isEmpty() || !hasLineBreak(t))
        return t.toByteArray();
    QByteArray v(t.size(), Qt::Uninitialized);
    char *out = v.data();
    for (const char c : t) {
        if (c != '\r' && c != '\n')
            *out++ = c;
    }
    v.truncate(out - v.constData());
    return trimmed(v).toByteArray();
}

QList<QByteArray> HeaderBlock::values(QByteArrayView name) const
{
    QList<QByteArray> out;
    const uint key = nameKey(name);
    if (!mayHave(key))
        return out;
    for (const Field &f : m_fields) {
        if (f.key == key && HeaderBlock::sameName(f.name, name))
            out.append(unfold(f.raw));
    }
    return out;
}

QByteArray HeaderBlock::first(QByteArrayView name) const
{
    const uint key = nameKey(name);
    if (!mayHave(key))
        return {};
    for (const Field &f : m_fields) {
        if (f.key == key && HeaderBlock::sameName(f.name, name))
            return unfold(f.raw);
    }
    return {};
}

namespace {

// decodeCharset for a name canonicalCharset gave already (it gives such a name back unchanged).
bool decodeCanonicalCharset(const QByteArray &name, QByteArrayView bytes, QString *text)
{
    if (name == "utf-8") {
        *text = QString::fromUtf8(bytes);
        return true;
    }
    if (name == "iso-8859-1" || name == "us-ascii") {
        *text = QString::fromLatin1(bytes);
        return true;
    }
    for (const EightBitSet &set : eightBitSets) {
        if (name == set.name) {
            QString s(bytes.size(), Qt::Uninitialized);
            QChar *out = s.data();
            for (const char c : bytes) {
                const auto b = uchar(c);
                *out++ = b < 0x80 ? QChar(b) : QChar(set.upper[b - 0x80]);
            }
            *text = s;
            return true;
        }
    }
    // UTF-8, UTF-16 and UTF-32 by Qt's own decoders (and more where Qt is built with more).
    QStringDecoder decoder(name.constData(), QStringConverter::Flag::Stateless);
    if (!decoder.isValid())
        return false;
    *text = decoder.decode(bytes);
    return true;
}

} // namespace

bool decodeCharset(QByteArrayView charset, QByteArrayView bytes, QString *text)
{
    return decodeCanonicalCharset(canonicalCharset(charset), bytes, text);
}

namespace {

// One encoded word at p: "=?" charset "?" B|Q "?" text "?=". Its length, or 0 when none starts
// here (RFC 2047 2: no blanks inside, the text holds no "?").
qsizetype encodedWordAt(QByteArrayView v, qsizetype p, QByteArrayView *charset, char *encoding,
                        QByteArrayView *text)
{
    if (p + 1 >= v.size() || v[p] != '=' || v[p + 1] != '?')
        return 0;
    const qsizetype cs = p + 2;
    qsizetype q = cs;
    while (q < v.size() && v[q] != '?' && v[q] > 32 && v[q] < 127)
        ++q;
    if (q == cs || q + 2 >= v.size() || v[q] != '?' || v[q + 2] != '?')
        return 0;
    const char enc = char(v[q + 1] | 0x20);
    if (enc != 'b' && enc != 'q')
        return 0;
    const qsizetype t = q + 3;
    qsizetype e = t;
    while (e < v.size() && v[e] != '?' && v[e] > 32 && v[e] < 127)
        ++e;
    if (e + 1 >= v.size() || v[e] != '?' || v[e + 1] != '=')
        return 0;
    *charset = v.sliced(cs, q - cs);
    *encoding = enc;
    *text = v.sliced(t, e - t);
    return e + 2 - p;
}

int hexValue(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    c = char(c | 0x20);
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    return -1;
}

bool decodeWordBytes(char encoding, QByteArrayView text, QByteArray *bytes)
{
    if (encoding == 'b') {
        // Read in place where no padding is missing: the decoder only reads it.
        QByteArray padded = text.size() % 4 == 0 ? QByteArray::fromRawData(text.data(), text.size())
                                                 : text.toByteArray();
        while (padded.size() % 4) // a missing padding is common and harmless
            padded += '=';
        auto r = QByteArray::fromBase64Encoding(padded, QByteArray::AbortOnBase64DecodingErrors);
        if (!r)
            return false;
        *bytes += *r;
        return true;
    }
    // At most one byte per character of the text, written in place.
    const qsizetype before = bytes->size();
    bytes->resize(before + text.size());
    char *out = bytes->data() + before;
    for (qsizetype i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (c == '_') {
            *out++ = ' ';
        } else if (c == '=') {
            if (i + 2 >= text.size()) {
                bytes->truncate(before);
                return false;
            }
            const int hi = hexValue(text[i + 1]), lo = hexValue(text[i + 2]);
            if (hi < 0 || lo < 0) {
                bytes->truncate(before);
                return false;
            }
            *out++ = char(hi * 16 + lo);
            i += 2;
        } else {
            *out++ = c;
        }
    }
    bytes->truncate(out - bytes->constData());
    return true;
}

// name: as canonicalCharset gives it.
bool knownCharset(const QByteArray &name)
{
    if (name == "utf-8" || name == "iso-8859-1" || name == "us-ascii")
        return true;
    for (const EightBitSet &set : eightBitSets) {
        if (name == set.name)
            return true;
    }
    return QStringDecoder(name.constData()).isValid();
}

bool isAscii(QByteArrayView bytes)
{
    const char *p = bytes.data();
    const char *const end = p + bytes.size();
    for (; end - p >= 8; p += 8) { // eight bytes at a time: any high bit
        quint64 w;
        std::memcpy(&w, p, 8);
        if (w & 0x8080808080808080ull)
            return false;
    }
    for (; p < end; ++p) {
        if (uchar(*p) >= 0x80)
            return false;
    }
    return true;
}

QString decodeRaw(QByteArrayView bytes)
{
    // ASCII reads alike in UTF-8 and Latin-1: no decoder to set up.
    if (isAscii(bytes))
        return QString::fromLatin1(bytes);
    QStringDecoder utf8(QStringConverter::Utf8, QStringConverter::Flag::Stateless);
    QString s = utf8.decode(bytes);
    if (!utf8.hasError())
        return s;
    return QString::fromLatin1(bytes);
}

// out += decodeRaw(bytes), without a string in between for ASCII.
void appendRaw(QString *out, QByteArrayView bytes)
{
    if (bytes.isEmpty())
        return;
    if (isAscii(bytes))
        out->append(QLatin1String(bytes.data(), bytes.size()));
    else
        out->append(decodeRaw(bytes));
}

} // namespace

namespace {

bool mayHoldEncodedWord(QByteArrayView v)
{
    const char *p = v.data();
    const char *const end = p + v.size();
    while (p < end) {
        p = static_cast<const char *>(std::memchr(p, '=', std::size_t(end - p)));
        if (!p || p + 1 >= end)
            return false;
        if (p[1] == '?')
            return true;
        ++p;
    }
    return false;
}

} // namespace

QString decodeHeaderText(QByteArrayView value)
{
    if (value.isEmpty() || !mayHoldEncodedWord(value))
        return decodeRaw(value);
    QString out;
    // Never longer: every byte outside a word gives at most one unit, a word's text more bytes
    // than it decodes to.
    out.reserve(value.size());
    qsizetype plainFrom = 0; // start of bytes not yet taken
    qsizetype p = 0;
    // A run of adjacent encoded words in one set, waiting to be decoded together.
    QByteArray runCharset, runBytes, bytes;
    bool inRun = false;
    auto flushRun = [&] {
        if (!inRun)
            return;
        QString text;
        if (decodeCanonicalCharset(runCharset, runBytes, &text))
            out += text;
        inRun = false;
        runBytes.resize(0); // keeps its room for the next run
    };
    while (p < value.size()) {
        QByteArrayView charset, text;
        char encoding = 0;
        const qsizetype len =
            value[p] == '=' ? encodedWordAt(value, p, &charset, &encoding, &text) : 0;
        QByteArray set;
        if (len > 0)
            bytes.resize(0); // keeps its room: one buffer for every word
        if (len == 0 || !decodeWordBytes(encoding, text, &bytes) ||
            !knownCharset(set = canonicalCharset(charset))) {
            ++p;
            continue;
        }
        // The bytes between the last word and this one: dropped when only blanks separate two
        // encoded words, else plain text.
        const QByteArrayView between = value.sliced(plainFrom, p - plainFrom);
        const bool onlyBlanks = std::all_of(between.begin(), between.end(), isBlank);
        if (!(inRun && onlyBlanks)) {
            flushRun();
            appendRaw(&out, between);
        }
        if (inRun && set != runCharset)
            flushRun();
        if (!inRun) {
            runCharset = set;
            inRun = true;
        }
        runBytes += bytes;
        p += len;
        plainFrom = p;
    }
    flushRun();
    appendRaw(&out, value.sliced(plainFrom));
    return out;
}
