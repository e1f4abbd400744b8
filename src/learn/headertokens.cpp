#include "headertokens.h"

#include "rules/authresults.h"
#include "rules/headerblock.h"

#include <QtEndian>

#include <algorithm>
#include <cstring>

namespace {

constexpr quint64 fnvOffset = 14695981039346656037ull;
constexpr quint64 fnvPrime = 1099511628211ull;

char lower(char c)
{
    return (c >= 'A' && c <= 'Z') ? char(c | 0x20) : c;
}

bool isDigit(char c)
{
    return c >= '0' && c <= '9';
}

bool isAlpha(char c)
{
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

// Letters, digits, and the bytes of UTF-8 sequences: what a word of a subject or a name is.
bool isWordByte(char c)
{
    return isAlpha(c) || isDigit(c) || uchar(c) >= 0x80;
}

// What a host name, an address or a mailer name is made of.
bool isHostByte(char c)
{
    return isAlpha(c) || isDigit(c) || c == '.' || c == '-' || c == '_';
}

// QByteArrayView::lastIndexOf(c, from) in place (a negative from counts from the end).
qsizetype lastOf(QByteArrayView v, char c, qsizetype from = -1)
{
    if (from < 0)
        from += v.size();
    for (qsizetype i = qMin(from, v.size() - 1); i >= 0; --i) {
        if (v[i] == c)
            return i;
    }
    return -1;
}

QByteArrayView trimmed(QByteArrayView v)
{
    qsizetype b = 0, e = v.size();
    while (b < e && (v[b] == ' ' || v[b] == '\t' || v[b] == '\r' || v[b] == '\n'))
        ++b;
    while (e > b && (v[e - 1] == ' ' || v[e - 1] == '\t' || v[e - 1] == '\r' || v[e - 1] == '\n'))
        --e;
    return v.sliced(b, e - b);
}

QByteArrayView stripDots(QByteArrayView v)
{
    while (!v.isEmpty() && (v.front() == '.' || v.front() == '-'))
        v = v.sliced(1);
    while (!v.isEmpty() && (v.back() == '.' || v.back() == '-'))
        v.chop(1);
    return v;
}

// A short text kept in place, for the tokens made up here: no allocation per token.
struct Small
{
    char bytes[40];
    qsizetype size = 0;
    void append(char c)
    {
        if (size < qsizetype(sizeof bytes))
            bytes[size++] = c;
    }
    void append(QByteArrayView v)
    {
        for (const char c : v)
            append(c);
    }
    operator QByteArrayView() const { return QByteArrayView(bytes, size); }
};

// The look of a text without its letters and digits: "qesdft2678532617" -> "a9",
// "Z0Ab-3" -> "A9Aa-9"; runs of one class become one character.
Small shape(QByteArrayView text, qsizetype cap = 16)
{
    Small s;
    cap = qMin<qsizetype>(cap, sizeof s.bytes);
    char last = 0;
    for (const char c : text) {
        const char k = (c >= 'a' && c <= 'z')   ? 'a'
                       : (c >= 'A' && c <= 'Z') ? 'A'
                       : isDigit(c)             ? '9'
                       : uchar(c) >= 0x80       ? 'u'
                                                : c;
        if (k == last)
            continue;
        last = k;
        s.append(k);
        if (s.size >= cap)
            break;
    }
    return s;
}

// A bucket of n: 0, 1, 2, le4 (3-4), le8 (5-8), le16, ...
Small bucket(qsizetype n)
{
    Small s;
    if (n < 3) {
        s.append(char('0' + n));
        return s;
    }
    int b = 2;
    while ((qsizetype(1) << b) < n)
        ++b;
    s.append("le");
    char digits[24];
    int d = 0;
    for (qint64 v = qint64(1) << b; v > 0; v /= 10)
        digits[d++] = char('0' + v % 10);
    while (d > 0)
        s.append(digits[--d]);
    return s;
}

int monthOf(QByteArrayView m)
{
    static const char names[] = "janfebmaraprmayjunjulaugsepoctnovdec";
    if (m.size() < 3)
        return 0;
    const char a = lower(m[0]), b = lower(m[1]), c = lower(m[2]);
    for (int i = 0; i < 12; ++i) {
        if (names[i * 3] == a && names[i * 3 + 1] == b && names[i * 3 + 2] == c)
            return i + 1;
    }
    return 0;
}

qint64 daysFromCivil(qint64 y, unsigned m, unsigned d)
{
    y -= m <= 2;
    const qint64 era = (y >= 0 ? y : y - 399) / 400;
    const unsigned yoe = unsigned(y - era * 400);
    const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + qint64(doe) - 719468;
}

// Seconds since 1970 of an RFC 5322 date ("Tue, 14 May 2002 00:49:55 -0500", the weekday and
// the seconds optional, obsolete two-digit years and zone names read as RFC 5322 4.3 says);
// false when it does not read as one.
bool readDate(QByteArrayView v, qint64 *seconds)
{
    // Words: digits runs, letter runs, and signed zones.
    qsizetype i = 0;
    const qsizetype n = v.size();
    auto skip = [&] {
        while (i < n && !isDigit(v[i]) && !isAlpha(v[i]) && v[i] != '+' && v[i] != '-')
            ++i;
    };
    auto number = [&](int *digits) {
        qint64 x = 0;
        *digits = 0;
        while (i < n && isDigit(v[i]) && *digits < 9) {
            x = x * 10 + (v[i] - '0');
            ++i;
            ++*digits;
        }
        return x;
    };
    skip();
    if (i < n && isAlpha(v[i])) { // weekday
        while (i < n && isAlpha(v[i]))
            ++i;
        skip();
    }
    int digits = 0;
    const qint64 day = number(&digits);
    if (digits == 0 || day < 1 || day > 31)
        return false;
    skip();
    const qsizetype monthStart = i;
    while (i < n && isAlpha(v[i]))
        ++i;
    const int month = monthOf(v.sliced(monthStart, i - monthStart));
    if (!month)
        return false;
    skip();
    qint64 year = number(&digits);
    if (digits == 0)
        return false;
    if (digits <= 2)
        year += year < 50 ? 2000 : 1900;
    else if (digits == 3)
        year += 1900;
    skip();
    const qint64 hour = number(&digits);
    if (digits == 0 || i >= n || v[i] != ':')
        return false;
    ++i;
    const qint64 minute = number(&digits);
    if (digits == 0)
        return false;
    qint64 second = 0;
    if (i < n && v[i] == ':') {
        ++i;
        second = number(&digits);
    }
    while (i < n && (v[i] == ' ' || v[i] == '\t'))
        ++i;
    qint64 zone = 0;
    if (i < n && (v[i] == '+' || v[i] == '-')) {
        const bool minus = v[i] == '-';
        ++i;
        const qint64 z = number(&digits);
        if (digits == 4)
            zone = (z / 100 * 60 + z % 100) * 60 * (minus ? -1 : 1);
    } else if (i + 2 < n && isAlpha(v[i])) {
        static const struct
        {
            const char *name;
            int hours;
        } zones[] = {{"EST", -5}, {"EDT", -4}, {"CST", -6}, {"CDT", -5},
                     {"MST", -7}, {"MDT", -6}, {"PST", -8}, {"PDT", -7}};
        for (const auto &z : zones) {
            if (qstrnicmp(v.data() + i, z.name, 3) == 0)
                zone = z.hours * 3600;
        }
    }
    if (hour > 23 || minute > 59 || second > 60)
        return false;
    *seconds = daysFromCivil(year, unsigned(month), unsigned(day)) * 86400 + hour * 3600 +
               minute * 60 + second - zone;
    return true;
}

// Bytes A to Z of w in lower case, eight at a time: a byte is upper case when adding
// 0x80 - 'A' to its low seven bits sets its high bit and adding 0x80 - 'Z' - 1 does not, and
// its own high bit is clear.
constexpr quint64 lowerWord(quint64 w)
{
    constexpr quint64 ones = 0x0101010101010101ull;
    const quint64 low = w & (ones * 0x7F);
    const quint64 fromA = low + ones * (0x80 - 'A');
    const quint64 pastZ = low + ones * (0x80 - 'Z' - 1);
    const quint64 upper = (fromA ^ pastZ) & ~w & (ones * 0x80);
    return w | (upper >> 2);
}

constexpr quint64 mix(quint64 h, quint64 w)
{
    h ^= w;
    h *= 0x9E3779B97F4A7C15ull;
    return h ^ (h >> 32);
}

// h with the bytes of v mixed in, eight at a time (little-endian), and their count (so "ab"
// then "c" is not "a" then "bc"); fold: A to Z as a to z.
quint64 hashBytes(quint64 h, QByteArrayView v, bool fold)
{
    const char *p = v.data();
    qsizetype n = v.size();
    for (; n >= 8; p += 8, n -= 8) {
        const quint64 w = qFromLittleEndian<quint64>(p);
        h = mix(h, fold ? lowerWord(w) : w);
    }
    quint64 w = 0;
    for (qsizetype i = 0; i < n; ++i)
        w |= quint64(uchar(p[i])) << (8 * i);
    h = mix(h, fold ? lowerWord(w) : w);
    return mix(h, quint64(v.size()));
}

// The same for a tag's name, when the program is compiled.
constexpr quint64 tagHashOf(const char *s, qsizetype size)
{
    quint64 h = fnvOffset;
    qsizetype i = 0;
    for (; size - i >= 8; i += 8) {
        quint64 w = 0;
        for (int k = 0; k < 8; ++k)
            w |= quint64(uchar(s[i + k])) << (8 * k);
        h = mix(h, w);
    }
    quint64 w = 0;
    for (int k = 0; i + k < size; ++k)
        w |= quint64(uchar(s[i + k])) << (8 * k);
    h = mix(h, w);
    return mix(h, quint64(size));
}

// A token's tag: its name and the hash every token of it starts from.
struct Tag
{
    const char *name;
    qsizetype size;
    quint64 hash;
    QByteArrayView view() const { return QByteArrayView(name, size); }
    // A tag made up while reading (the name of some other field).
    static Tag of(QByteArrayView name)
    {
        return {name.data(), name.size(), hashBytes(fnvOffset, name, false)};
    }
};

} // namespace

// A literal's tag, its hash worked out by the compiler.
#define TAG(literal)                                                                               \
    (Tag{literal, qsizetype(sizeof(literal) - 1),                                                  \
         std::integral_constant<quint64, tagHashOf(literal, sizeof(literal) - 1)>::value})

// Collects one message's tokens: every one hashed as tag ":" text, the text in lower case.
class TokenSink
{
public:
    explicit TokenSink(HeaderTokens &out, bool keepTexts) : m_out(out), m_keep(keepTexts)
    {
        m_out.m_hashes.reserve(256);
    }

    void add(const Tag &tag, QByteArrayView text) { add(tag, {}, text); }
    // A text's look (see shape), its case kept.
    void addShape(const Tag &tag, QByteArrayView text, qsizetype cap = 16)
    {
        add(tag, {}, shape(text, cap), false);
    }
    // The token tag ":" first ">" text (first may be empty: tag ":" text), in lower case unless
    // fold is false.
    void add(const Tag &tag, QByteArrayView first, QByteArrayView text, bool fold = true)
    {
        quint64 h = tag.hash;
        const quint64 family = h >> 56;
        first = first.first(qMin<qsizetype>(first.size(), 64));
        text = text.first(qMin<qsizetype>(text.size(), 64));
        if (!first.isEmpty())
            h = hashBytes(h, first, fold);
        h = hashBytes(h, text, fold);
        // The top byte names the tag, so the score can tell tokens of one kind.
        h = (h & 0x00FFFFFFFFFFFFFFull) | (family << 56);
        if (!firstTime(h))
            return;
        m_out.m_hashes.push_back(h);
        if (m_keep) {
            QByteArray t = tag.view().toByteArray() + ':';
            if (!first.isEmpty())
                t += first.toByteArray().toLower() + '>';
            t += fold ? text.toByteArray().toLower() : text.toByteArray();
            m_out.m_texts.emplace_back(h, std::move(t));
        }
    }

    // Words (runs of letters, digits and UTF-8 bytes) of text, up to max of them; a run with
    // three digits or more is its length alone, since such numbers are mostly made up.
    void words(const Tag &tag, QByteArrayView text, int max = 24)
    {
        qsizetype i = 0;
        int count = 0;
        const qsizetype n = text.size();
        while (i < n && count < max) {
            while (i < n && !isWordByte(text[i]))
                ++i;
            const qsizetype start = i;
            int digits = 0;
            while (i < n && isWordByte(text[i])) {
                digits += isDigit(text[i]);
                ++i;
            }
            const qsizetype len = i - start;
            if (len == 0)
                break;
            ++count;
            if (digits >= 3) {
                Small t;
                t.append('#');
                t.append(shape(text.sliced(start, len), 6));
                t.append(bucket(len));
                add(tag, t);
            } else if (len >= 2 || uchar(text[start]) >= 0x80)
                add(tag, text.sliced(start, len));
        }
    }

    // An address: itself, its domain, its registrable domain, the look of its local part.
    void address(const char *tag, QByteArrayView addr, QByteArray *registrable = nullptr)
    {
        static constexpr Tag parts[][4] = {
            {TAG("from"), TAG("from.dom"), TAG("from.rdom"), TAG("from.local")},
            {TAG("replyto"), TAG("replyto.dom"), TAG("replyto.rdom"), TAG("replyto.local")},
            {TAG("returnpath"), TAG("returnpath.dom"), TAG("returnpath.rdom"),
             TAG("returnpath.local")},
            {TAG("sender"), TAG("sender.dom"), TAG("sender.rdom"), TAG("sender.local")},
            {TAG("to"), TAG("to.dom"), TAG("to.rdom"), TAG("to.local")}};
        const Tag *names = parts[0];
        for (const auto &p : parts) {
            if (qstrcmp(p[0].name, tag) == 0)
                names = p;
        }
        addr = trimmed(addr);
        if (addr.isEmpty()) {
            add(names[0], "(empty)");
            return;
        }
        const qsizetype at = lastOf(addr, '@');
        if (at < 0) {
            add(names[0], "(no @)");
            return;
        }
        const QByteArrayView local = addr.first(at);
        const QByteArrayView domain = stripDots(addr.sliced(at + 1));
        add(names[0], addr);
        add(names[1], domain);
        const QByteArray rdom = HeaderTokens::registrableDomain(domain);
        add(names[2], rdom);
        addShape(names[3], local);
        if (registrable)
            *registrable = rdom;
    }

private:
    // Each token once per message: a small open-addressing set, in place.
    bool firstTime(quint64 h)
    {
        const quint64 key = h | 1;
        if (m_out.m_hashes.size() >= std::size(m_seen) / 2)
            return std::find(m_out.m_hashes.begin(), m_out.m_hashes.end(), h) ==
                   m_out.m_hashes.end();
        for (std::size_t i = std::size_t(h * 0x9E3779B97F4A7C15ull >> 55);;
             i = (i + 1) % std::size(m_seen)) {
            if (m_seen[i] == key)
                return false;
            if (m_seen[i] == 0) {
                m_seen[i] = key;
                return true;
            }
        }
    }

    HeaderTokens &m_out;
    bool m_keep;
    quint64 m_seen[512] = {};
};

namespace {

// The address and display name of a mailbox field's first mailbox: "Name <a@b>", "a@b (Name)",
// "a@b".
void splitMailbox(QByteArrayView value, QByteArrayView *addr, QByteArrayView *name)
{
    const qsizetype lt = value.indexOf('<');
    if (lt >= 0) {
        const qsizetype gt = value.indexOf('>', lt);
        *addr = value.sliced(lt + 1, (gt < 0 ? value.size() : gt) - lt - 1);
        *name = trimmed(value.first(lt));
    } else {
        const qsizetype paren = value.indexOf('(');
        *addr = trimmed(paren < 0 ? value : value.first(paren));
        const qsizetype comma = addr->indexOf(',');
        if (comma >= 0)
            *addr = trimmed(addr->first(comma));
        *name = paren < 0 ? QByteArrayView() : trimmed(value.sliced(paren + 1));
        if (!name->isEmpty() && name->back() == ')')
            name->chop(1);
    }
    if (name->size() >= 2 && name->front() == '"' && name->back() == '"')
        *name = name->sliced(1, name->size() - 2);
}

// The words after "from", "by" and "with" in a Received field, each as wordAfter finds it
// (its first place at the start or after a blank or a parenthesis, followed by a blank), in
// one pass over the field.
struct ReceivedWords
{
    QByteArrayView from, by, with;
};
ReceivedWords receivedWords(QByteArrayView v)
{
    ReceivedWords w;
    bool haveFrom = false, haveBy = false, haveWith = false;
    const qsizetype n = v.size();
    const char *const p = v.data();
    auto wordAt = [&](qsizetype i) {
        while (i < n && (p[i] == ' ' || p[i] == '\t'))
            ++i;
        const qsizetype start = i;
        while (i < n && p[i] != ' ' && p[i] != '\t' && p[i] != ';' && p[i] != '(')
            ++i;
        return v.sliced(start, i - start);
    };
    auto blankAt = [&](qsizetype i) { return i < n && (p[i] == ' ' || p[i] == '\t'); };
    for (qsizetype i = 0; i < n && !(haveFrom && haveBy && haveWith); ++i) {
        const char c = p[i];
        if ((c != 'f' && c != 'b' && c != 'w') ||
            (i > 0 && p[i - 1] != ' ' && p[i - 1] != '\t' && p[i - 1] != ')'))
            continue;
        if (c == 'f' && !haveFrom && n - i >= 4 && std::memcmp(p + i, "from", 4) == 0 &&
            blankAt(i + 4)) {
            haveFrom = true;
            w.from = wordAt(i + 4);
        } else if (c == 'b' && !haveBy && n - i >= 2 && p[i + 1] == 'y' && blankAt(i + 2)) {
            haveBy = true;
            w.by = wordAt(i + 2);
        } else if (c == 'w' && !haveWith && n - i >= 4 && std::memcmp(p + i, "with", 4) == 0 &&
                   blankAt(i + 4)) {
            haveWith = true;
            w.with = wordAt(i + 4);
        }
    }
    return w;
}

bool isIpLiteral(QByteArrayView host)
{
    if (host.isEmpty())
        return false;
    for (const char c : host) {
        if (!isDigit(c) && c != '.' && c != '[' && c != ']')
            return false;
    }
    return true;
}

// The first dotted quad in v; empty when none.
QByteArrayView firstIpv4(QByteArrayView v, QByteArrayView *net)
{
    for (qsizetype i = 0; i < v.size(); ++i) {
        if (!isDigit(v[i]) || (i > 0 && (isDigit(v[i - 1]) || v[i - 1] == '.')))
            continue;
        qsizetype j = i;
        int dots = 0;
        qsizetype lastDot = -1;
        while (j < v.size() && (isDigit(v[j]) || v[j] == '.')) {
            if (v[j] == '.') {
                ++dots;
                lastDot = j;
            }
            ++j;
        }
        if (dots == 3 && lastDot < j - 1) {
            *net = v.sliced(i, lastDot - i);
            return v.sliced(i, j - i);
        }
        i = j;
    }
    return {};
}

bool isPrivateNet(QByteArrayView net)
{
    return net.startsWith("10.") || net.startsWith("127.") || net.startsWith("192.168.") ||
           (net.startsWith("172.") && net.size() > 6 && net[4] >= '1' && net[4] <= '3');
}

const Tag &receivedTag(int index, const Tag (&tags)[3])
{
    return tags[qMin(index, 2)];
}

// Whether v holds a CR or an LF, eight bytes at a time: most fields are not folded.
bool hasLineBreak(QByteArrayView v)
{
    constexpr quint64 ones = 0x0101010101010101ull, highs = 0x8080808080808080ull;
    const char *p = v.data();
    qsizetype n = v.size();
    for (; n >= 8; p += 8, n -= 8) {
        const quint64 w = qFromLittleEndian<quint64>(p);
        const quint64 lf = w ^ (ones * '\n'), cr = w ^ (ones * '\r');
        if ((((lf - ones) & ~lf) | ((cr - ones) & ~cr)) & highs)
            return true;
    }
    for (; n > 0; ++p, --n) {
        if (*p == '\n' || *p == '\r')
            return true;
    }
    return false;
}

// A field's value with its folding line breaks removed, outer blanks trimmed: a view of raw,
// or of *buffer when it was folded (the buffer keeps its room from field to field).
QByteArrayView unfoldedValue(QByteArrayView raw, QByteArray *buffer)
{
    const QByteArrayView t = trimmed(raw);
    if (!hasLineBreak(t))
        return t;
    buffer->resize(t.size());
    char *out = buffer->data();
    for (const char c : t) {
        if (c != '\r' && c != '\n')
            *out++ = c;
    }
    return trimmed(QByteArrayView(buffer->constData(), out - buffer->constData()));
}

// Equal but for the case of A to Z.
bool sameAddress(QByteArrayView a, QByteArrayView b)
{
    if (a.size() != b.size())
        return false;
    for (qsizetype i = 0; i < a.size(); ++i) {
        if (lower(a[i]) != lower(b[i]))
            return false;
    }
    return true;
}

bool isAscii(QByteArrayView v)
{
    for (const char c : v) {
        if (uchar(c) >= 0x80)
            return false;
    }
    return true;
}

// Text as a person reads it (encoded words decoded), in lower case, as UTF-8; plain ASCII
// without encoded words is that already, and costs no conversion.
QByteArray readableLower(QByteArrayView v)
{
    if (isAscii(v) && v.indexOf("=?") < 0)
        return v.toByteArray().toLower();
    return decodeHeaderText(v).toLower().toUtf8();
}

QByteArray dateSkew(qint64 seconds)
{
    const qint64 a = seconds < 0 ? -seconds : seconds;
    const char *sign = seconds < 0 ? "-" : "+";
    if (a <= 300)
        return "0";
    if (a <= 3600)
        return QByteArray(sign) + "1h";
    if (a <= 6 * 3600)
        return QByteArray(sign) + "6h";
    if (a <= 86400)
        return QByteArray(sign) + "1d";
    if (a <= 7 * 86400)
        return QByteArray(sign) + "1w";
    return QByteArray(sign) + "far";
}

} // namespace

namespace {

// The registrable part of host, as a view of it (its case kept).
QByteArrayView registrable(QByteArrayView host)
{
    host = stripDots(host);
    const qsizetype last = lastOf(host, '.');
    if (last <= 0)
        return host;
    const qsizetype second = lastOf(host, '.', last - 1);
    if (second < 0)
        return host;
    qsizetype from = second + 1;
    const qsizetype tld = host.size() - last - 1;
    const qsizetype sld = last - second - 1;
    // "co.uk", "com.au", "ne.jp", "org.br": a country code under a short second level.
    if (tld == 2 && sld <= 3) {
        const qsizetype third = lastOf(host, '.', second - 1);
        from = third + 1;
    }
    if (isIpLiteral(host))
        return host;
    return host.sliced(from);
}

} // namespace

QByteArray HeaderTokens::registrableDomain(QByteArrayView host)
{
    const QByteArrayView r = registrable(host);
    // An address literal as it is; a name in lower case.
    return isIpLiteral(stripDots(host)) ? r.toByteArray() : r.toByteArray().toLower();
}

quint64 HeaderTokens::fingerprint(const HeaderBlock &block)
{
    quint64 h = fnvOffset;
    QByteArray buffer;
    for (const HeaderBlock::Field &f : block.fields()) {
        for (const char c : f.name)
            h = (h ^ uchar(lower(c))) * fnvPrime;
        h = (h ^ uchar(':')) * fnvPrime;
        // Runs of blanks and line breaks as one space: refolding changes nothing.
        const QByteArrayView v = unfoldedValue(f.raw, &buffer);
        bool blank = false;
        for (const char c : v) {
            if (c == ' ' || c == '\t' || c == '\r' || c == '\n') {
                blank = true;
                continue;
            }
            if (blank)
                h = (h ^ uchar(' ')) * fnvPrime;
            blank = false;
            h = (h ^ uchar(c)) * fnvPrime;
        }
        h = (h ^ uchar('\n')) * fnvPrime;
    }
    return h;
}

HeaderTokens HeaderTokens::of(const QByteArray &header, QByteArrayView authservId, bool keepTexts)
{
    if (header.startsWith("From ")) {
        const qsizetype nl = header.indexOf('\n');
        const QByteArray rest = nl < 0 ? QByteArray() : header.mid(nl + 1);
        return HeaderTokens(HeaderBlock(rest), authservId, keepTexts);
    }
    return HeaderTokens(HeaderBlock(header), authservId, keepTexts);
}

QByteArray HeaderTokens::text(quint64 hash) const
{
    const auto it = std::lower_bound(m_texts.begin(), m_texts.end(), hash,
                                     [](const auto &e, quint64 h) { return e.first < h; });
    return it != m_texts.end() && it->first == hash ? it->second : QByteArray();
}

HeaderTokens::HeaderTokens(const HeaderBlock &block, QByteArrayView authservId, bool keepTexts)
{
    TokenSink sink(*this, keepTexts);
    QByteArray buffer;
    const auto &fields = block.fields();
    sink.add(TAG("fields"), bucket(fields.size()));

    QByteArray fromRdom, fromAddr;
    qint64 date = 0, firstReceivedDate = 0;
    bool haveDate = false, haveReceivedDate = false, dateSeen = false;
    int received = 0;
    bool haveSubject = false, haveMessageId = false, haveFrom = false, haveTo = false;
    QByteArrayView previous = "(top)";
    char names[2][48];
    QByteArray messageIdRdom;
    const HeaderBlock::Field *lastReceived = nullptr;

    for (const HeaderBlock::Field &f : fields) {
        // The name in lower case, in place (names past 46 bytes are cut: none that matter is).
        char *const lowered = names[(&f - fields.data()) & 1];
        const qsizetype nameSize = qMin<qsizetype>(f.name.size(), 46);
        for (qsizetype i = 0; i < nameSize; ++i)
            lowered[i] = lower(f.name[i]);
        const QByteArrayView name(lowered, nameSize);
        // The name against a literal, its length known here: no length worked out at run time.
        const auto is = [&name](const auto &literal) {
            return name.size() == qsizetype(sizeof(literal) - 1) &&
                   std::memcmp(name.data(), literal, sizeof(literal) - 1) == 0;
        };
        // Which fields a message has and in what order its mailer wrote them.
        sink.add(TAG("field"), name);
        if (received == 0 || !is("received"))
            sink.add(TAG("order"), previous, name);
        previous = name;
        const QByteArrayView value = unfoldedValue(f.raw, &buffer);

        if (is("received")) {
            static constexpr Tag helo[3] = {TAG("rcvd0.helo"), TAG("rcvd1.helo"), TAG("rcvd.helo")};
            static constexpr Tag by[3] = {TAG("rcvd0.by"), TAG("rcvd1.by"), TAG("rcvd.by")};
            static constexpr Tag net[3] = {TAG("rcvd0.net"), TAG("rcvd1.net"), TAG("rcvd.net")};
            static constexpr Tag rdns[3] = {TAG("rcvd0.rdns"), TAG("rcvd1.rdns"), TAG("rcvd.rdns")};
            const ReceivedWords words = receivedWords(value);
            const QByteArrayView from = words.from;
            const QByteArrayView byHost = words.by;
            const QByteArrayView with = words.with;
            const qsizetype semi = lastOf(value, ';');
            if (!from.isEmpty()) {
                const QByteArrayView h = stripDots(from);
                sink.add(receivedTag(received, helo), registrable(h));
                if (isIpLiteral(h) || h.indexOf('.') < 0)
                    sink.add(TAG("rcvd.helo.shape"), isIpLiteral(h) ? "(ip)" : "(no dot)");
                else
                    sink.addShape(TAG("rcvd.helo.shape"), h, 10);
                // The name the relay's address resolves to, in the comment after the HELO.
                const qsizetype open = value.indexOf('(');
                if (open >= 0) {
                    const qsizetype close = value.indexOf(')', open);
                    QByteArrayView comment =
                        value.sliced(open + 1, (close < 0 ? value.size() : close) - open - 1);
                    const qsizetype at = comment.indexOf('@');
                    if (at >= 0 && at < comment.indexOf(' '))
                        comment = comment.sliced(at + 1);
                    qsizetype e = 0;
                    while (e < comment.size() && isHostByte(comment[e]))
                        ++e;
                    const QByteArrayView r = stripDots(comment.first(e));
                    if (!r.isEmpty() && !isIpLiteral(r)) {
                        sink.add(receivedTag(received, rdns), registrable(r));
                        sink.add(TAG("rcvd.rdns.helo"),
                                 HeaderBlock::sameName(r, h) ? "same" : "other");
                    } else {
                        sink.add(TAG("rcvd.rdns.helo"), "unresolved");
                    }
                }
            } else {
                sink.add(TAG("rcvd.nofrom"), bucket(received));
            }
            QByteArrayView n24;
            if (!firstIpv4(value.first(semi < 0 ? value.size() : semi), &n24).isEmpty()) {
                sink.add(receivedTag(received, net), n24);
                if (isPrivateNet(n24))
                    sink.add(TAG("rcvd.private"), bucket(received));
            }
            if (!byHost.isEmpty()) {
                sink.add(receivedTag(received, by), registrable(stripDots(byHost)));
            }
            if (!with.isEmpty())
                sink.add(TAG("rcvd.with"), with);
            // The relay's software, as its comment after "by" names it.
            if (!byHost.isEmpty()) {
                const qsizetype byAt = value.indexOf(byHost);
                const qsizetype open = value.indexOf('(', byAt);
                const qsizetype withAt = value.indexOf(" with", byAt);
                if (open >= 0 && (withAt < 0 || open < withAt)) {
                    const qsizetype close = value.indexOf(')', open);
                    if (close > open)
                        sink.addShape(TAG("rcvd.sw"), value.sliced(open + 1, close - open - 1), 24);
                }
            }
            lastReceived = &f;
            if (received == 0 && semi >= 0)
                haveReceivedDate = readDate(value.sliced(semi + 1), &firstReceivedDate);
            ++received;
        } else if (is("from") || is("reply-to") || is("return-path") || is("sender")) {
            const char *tag = is("from")       ? "from"
                              : is("reply-to") ? "replyto"
                              : is("sender")   ? "sender"
                                               : "returnpath";
            QByteArrayView addr, displayName;
            splitMailbox(value, &addr, &displayName);
            QByteArray rdom;
            sink.address(tag, addr, &rdom);
            if (is("from") && !haveFrom) {
                haveFrom = true;
                fromRdom = rdom;
                fromAddr = trimmed(addr).toByteArray().toLower();
                if (displayName.isEmpty()) {
                    sink.add(TAG("from.name"), "(none)");
                } else {
                    const QByteArray decoded = readableLower(displayName);
                    sink.words(TAG("from.name"), decoded, 6);
                    sink.addShape(TAG("from.name.shape"), displayName, 8);
                    if (decoded.contains('@'))
                        sink.add(TAG("from.name"), "(address)");
                }
                if (displayName.contains("=?"))
                    sink.add(TAG("from.name.encoded"), "yes");
            } else if (!is("from") && !rdom.isEmpty()) {
                sink.add(TAG("from.vs"), QByteArray(tag) + (rdom == fromRdom ? "=same" : "=other"));
                if (sameAddress(trimmed(addr), fromAddr))
                    sink.add(TAG("from.vs"), QByteArray(tag) + "=sameaddr");
            }
        } else if (is("to") || is("cc")) {
            haveTo |= is("to");
            const qsizetype count = value.count('@');
            sink.add(is("to") ? TAG("to.count") : TAG("cc.count"), bucket(count));
            if (is("to")) {
                QByteArrayView addr, displayName;
                splitMailbox(value, &addr, &displayName);
                const qsizetype at = lastOf(addr, '@');
                if (at >= 0)
                    sink.add(TAG("to.rdom"), registrable(addr.sliced(at + 1)));
                sink.addShape(TAG("to.local"), addr.first(at < 0 ? 0 : at));
                if (!fromAddr.isEmpty() && sameAddress(trimmed(addr), fromAddr))
                    sink.add(TAG("to.vs"), "from");
                if (count == 0)
                    sink.words(TAG("to.words"), value, 4);
            }
        } else if (is("subject")) {
            if (haveSubject)
                continue;
            haveSubject = true;
            // Plain ASCII needs no decoding: its bytes are the text, one character each.
            const bool plain = isAscii(value) && value.indexOf("=?") < 0;
            const QString decoded = plain ? QString() : decodeHeaderText(value);
            const QByteArray low =
                plain ? value.toByteArray().toLower() : decoded.toLower().toUtf8();
            sink.words(TAG("subj"), low, 24);
            int letters = 0, upper = 0;
            if (plain) {
                for (const char c : value) {
                    if (isAlpha(c)) {
                        ++letters;
                        upper += c >= 'A' && c <= 'Z';
                    }
                }
            } else {
                for (const QChar c : decoded) {
                    if (c.isLetter()) {
                        ++letters;
                        upper += c.isUpper();
                    }
                }
            }
            sink.add(TAG("subj.len"), bucket(plain ? value.size() : decoded.size()));
            sink.add(TAG("subj.caps"), letters == 0                ? "none"
                                       : upper * 10 >= letters * 7 ? "most"
                                       : upper * 10 >= letters * 3 ? "many"
                                                                   : "few");
            if (plain ? value.contains('!') : decoded.contains(QLatin1Char('!')))
                sink.add(TAG("subj.has"), "!");
            if (plain ? value.contains('$') : decoded.contains(QLatin1Char('$')))
                sink.add(TAG("subj.has"), "$");
            if (plain ? value.contains("  ") : decoded.contains(QLatin1String("  ")))
                sink.add(TAG("subj.has"), "gap");
            if (low.startsWith("re:") || low.startsWith("re ") || low.startsWith("aw:"))
                sink.add(TAG("subj.has"), "re");
            if (low.startsWith("fw"))
                sink.add(TAG("subj.has"), "fwd");
            if (low.contains('['))
                sink.add(TAG("subj.has"), "[");
            const qsizetype enc = value.indexOf("=?");
            if (enc >= 0) {
                const qsizetype q = value.indexOf('?', enc + 2);
                if (q > enc)
                    sink.add(TAG("subj.charset"), value.sliced(enc + 2, q - enc - 2));
            }
            if (!isAscii(value))
                sink.add(TAG("subj.has"), "8bit");
            // The end of a subject: spam often closes with a made-up number or code.
            const QByteArray utf8 = plain ? QByteArray() : decoded.toUtf8();
            const QByteArrayView text = plain ? value : QByteArrayView(utf8);
            qsizetype tail = text.size();
            while (tail > 0 && isWordByte(text[tail - 1]))
                --tail;
            sink.addShape(TAG("subj.tail"), text.sliced(tail), 4);
        } else if (is("message-id")) {
            haveMessageId = true;
            QByteArrayView id = value;
            if (id.startsWith('<'))
                id = id.sliced(1);
            if (id.endsWith('>'))
                id.chop(1);
            const qsizetype at = lastOf(id, '@');
            if (at < 0) {
                sink.add(TAG("msgid"), "(no @)");
                sink.addShape(TAG("msgid.shape"), id, 20);
            } else {
                messageIdRdom = registrableDomain(id.sliced(at + 1));
                sink.add(TAG("msgid.rdom"), messageIdRdom);
                sink.addShape(TAG("msgid.dom.shape"), id.sliced(at + 1), 12);
                sink.addShape(TAG("msgid.shape"), id.first(at), 20);
            }
        } else if (is("date")) {
            haveDate = readDate(value, &date);
            sink.addShape(TAG("date.shape"), value, 24);
            dateSeen = true;
            if (!haveDate)
                sink.add(TAG("date"), "(unreadable)");
        } else if (is("content-type")) {
            const qsizetype semi = value.indexOf(';');
            sink.add(TAG("ct"), trimmed(value.first(semi < 0 ? value.size() : semi)));
            const QByteArray low = value.toByteArray().toLower();
            const qsizetype cs = low.indexOf("charset=");
            if (cs >= 0) {
                qsizetype i = cs + 8;
                if (i < low.size() && low[i] == '"')
                    ++i;
                const qsizetype start = i;
                while (i < low.size() && (isHostByte(low[i]) || low[i] == ':'))
                    ++i;
                sink.add(TAG("ct.charset"), low.mid(start, i - start));
            }
            const qsizetype b = low.indexOf("boundary=");
            if (b >= 0)
                sink.addShape(TAG("ct.boundary"), value.sliced(b + 9), 12);
        } else if (is("x-mailer") || is("user-agent")) {
            sink.add(TAG("mailer"), QByteArrayView(shape(value, 3)) == "a"
                                        ? value
                                        : value.first(qMin<qsizetype>(value.size(), 24)));
            sink.words(TAG("mailer.w"), value, 6);
        } else if (is("list-id")) {
            const qsizetype lt = value.indexOf('<');
            const qsizetype gt = value.indexOf('>', lt);
            if (lt >= 0 && gt > lt)
                sink.add(TAG("list.id"), value.sliced(lt + 1, gt - lt - 1));
        } else if (is("authentication-results") || is("references") || is("in-reply-to") ||
                   is("delivery-date") || is("x-uidl") || is("delivered-to") ||
                   name.startsWith("list-") || is("x-keywords")) {
            // Presence and order say it; their values are a message's own.
            if (is("in-reply-to") || is("references"))
                sink.add(is("references") ? TAG("refs.count") : TAG("irt.count"),
                         bucket(value.count('<')));
        } else if (value.size() <= 120) {
            // Any other short field, by its words: X-Priority, Precedence, X-MSMail-Priority...
            char tag[48] = {'x', '.'};
            std::copy(name.begin(), name.begin() + qMin<qsizetype>(name.size(), 40), tag + 2);
            sink.words(Tag::of(QByteArrayView(tag, 2 + qMin<qsizetype>(name.size(), 40))), value,
                       6);
        } else {
            sink.add(TAG("long"), name);
        }
    }

    if (!haveSubject)
        sink.add(TAG("subj"), "(missing)");
    if (!haveMessageId)
        sink.add(TAG("msgid"), "(missing)");
    if (!haveFrom)
        sink.add(TAG("from"), "(missing)");
    if (!haveTo)
        sink.add(TAG("to"), "(missing)");
    if (haveMessageId && haveFrom)
        sink.add(TAG("msgid.vs.from"), messageIdRdom == fromRdom ? "same" : "other");
    sink.add(TAG("rcvd.count"), bucket(received));
    // The first relay the message passed, where it entered the mail system: under a mailing
    // list's fields, the one part of the path the sender chose.
    if (received > 1) {
        const QByteArrayView v = unfoldedValue(lastReceived->raw, &buffer);
        const ReceivedWords words = receivedWords(v);
        const QByteArrayView from = stripDots(words.from);
        if (!from.isEmpty())
            sink.add(TAG("origin.helo"),
                     isIpLiteral(from) ? QByteArrayView("(ip)") : registrable(from));
        QByteArrayView n24;
        const qsizetype semi = lastOf(v, ';');
        if (!firstIpv4(v.first(semi < 0 ? v.size() : semi), &n24).isEmpty())
            sink.add(TAG("origin.net"), n24);
        const QByteArrayView byHost = stripDots(words.by);
        if (!byHost.isEmpty())
            sink.add(TAG("origin.by"), registrable(byHost));
        const QByteArrayView with = words.with;
        sink.add(TAG("origin.with"), with.isEmpty() ? QByteArrayView("(none)") : with);
    }
    if (!dateSeen)
        sink.add(TAG("date"), "(missing)");
    else if (haveDate && haveReceivedDate)
        sink.add(TAG("date.skew"), dateSkew(date - firstReceivedDate));

    for (const AuthResult &r : trustedAuthResults(block, authservId))
        sink.add(TAG("auth"), r.method + '=' + r.result);

    if (keepTexts) {
        std::sort(m_texts.begin(), m_texts.end(),
                  [](const auto &a, const auto &b) { return a.first < b.first; });
        m_texts.erase(std::unique(m_texts.begin(), m_texts.end(),
                                  [](const auto &a, const auto &b) { return a.first == b.first; }),
                      m_texts.end());
    }
}
