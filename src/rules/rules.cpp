/*
 * Parses one-line mail rules into condition trees and weighs them, together with the spammer
 * list's result, to decide whether a message is kept, deleted or asked about. RuleParser turns a
 * line into tokens and then into a tree of shared, constant nodes; evaluateNode walks that tree
 * against a RuleMessage, which decodes header fields on first use and remembers them, so many
 * rules can ask for the same text cheaply. Answers have three values, and decide reads Unknown in
 * favour of keeping the message. Text slots tie the halves together: the parser takes a number
 * from a table shared by the process, and each message files its decoded texts under it.
 */
#include "rules.h"

#include "files/durablefile.h"

#include <QFile>
#include <QHash>
#include <QMutex>
#include <QStringDecoder>

#include <algorithm>
#include <array>
#include <cstring>

// ---- the message --------------------------------------------------------------------------

namespace {

using Mailbox = RuleMessage::Mailbox;

// A fixed ASCII set, so the answer does not depend on the C locale and a char above 0x7F, negative
// where char is signed, is harmless to pass.
bool isSpace(char c)
{
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

// As QByteArray::trimmed, on a view.
QByteArrayView spaceTrimmed(QByteArrayView v)
{
    // A view of nothing but blanks ends with b == e and gives an empty view; the second loop stops
    // at b, so the length cannot go negative.
    qsizetype b = 0, e = v.size();
    while (b < e && isSpace(v[b]))
        ++b;
    while (e > b && isSpace(v[e - 1]))
        --e;
    return v.sliced(b, e - b);
}

// Splits a From value (unfolded, raw) into its mailboxes: commas outside quoted strings, angle
// brackets and comments separate them (RFC 5322 3.4). f gets each part, a view of value.
template <typename F> void splitMailboxes(QByteArrayView value, F &&f)
{
    // f is called once more than there are separating commas, so an empty value or one ending in a
    // comma yields an empty part; mailboxes drops those. An unclosed quote, comment or angle
    // bracket makes the rest of the value one part.
    qsizetype from = 0;
    bool quoted = false, angle = false;
    int comment = 0;
    for (qsizetype i = 0; i < value.size(); ++i) {
        const char c = value[i];
        // A backslash takes the next byte with it, so \" does not end a quoted string and \) does
        // not close a comment. Outside both it is an ordinary byte. One at the very end just moves
        // i past the size, which ends the loop.
        if (c == '\\' && (quoted || comment)) {
            ++i;
        } else if (quoted) {
            quoted = c != '"';
        } else if (comment) {
            // Comments nest, so this is a depth: in "(a (b), c)" it goes 1, 2, 1, 0 and the comma,
            // met at depth 1, does not split.
            comment += c == '(' ? 1 : (c == ')' ? -1 : 0);
        } else if (c == '"') {
            quoted = true;
        } else if (c == '(') {
            comment = 1;
        } else if (c == '<') {
            angle = true;
        } else if (c == '>') {
            angle = false;
        } else if (c == ',' && !angle) {
            f(value.sliced(from, i - from));
            from = i + 1;
        }
    }
    f(value.sliced(std::min(from, value.size())));
}

// A display name as written: quotes and quoted pairs undone, comments' parentheses dropped. A
// view of s, or of *buffer where quoted pairs were undone.
QByteArrayView unquote(QByteArrayView s, QByteArray *buffer)
{
    // Trimming comes first, because the quotes are recognised only as the outermost bytes: a
    // display name normally has a blank between its closing quote and the "<".
    s = spaceTrimmed(s);
    // The size test keeps a lone quote from serving as both the opening and the closing one.
    if (s.size() >= 2 && s.front() == '"' && s.back() == '"') {
        // A first pass only looks for quoted pairs, so the common name without them is returned as
        // a view and buffer stays untouched. A backslash directly before the closing quote has
        // nothing left to quote and is kept as it is.
        bool pairs = false;
        for (qsizetype i = 1; i + 1 < s.size(); ++i)
            pairs |= s[i] == '\\' && i + 2 < s.size();
        if (!pairs)
            return s.sliced(1, s.size() - 2);
        // Copies the bytes between the quotes, leaving out each backslash that starts a pair: "Jo
        // \"J\" Doe" with its outer quotes becomes Jo "J" Doe. The view returned lives only as
        // long as buffer stays unchanged.
        buffer->clear();
        for (qsizetype i = 1; i + 1 < s.size(); ++i) {
            if (s[i] == '\\' && i + 2 < s.size())
                ++i;
            *buffer += s[i];
        }
        return *buffer;
    }
    if (s.size() >= 2 && s.front() == '(' && s.back() == ')')
        return spaceTrimmed(s.sliced(1, s.size() - 2));
    return s;
}

// Reads one part from splitMailboxes. Name and address are cut from the raw bytes first and
// decoded afterwards, so a bracket or parenthesis hidden in an encoded word cannot shift the cut.
Mailbox readMailbox(QByteArrayView text)
{
    Mailbox m;
    const qsizetype lt = text.lastIndexOf('<');
    const qsizetype gt = lt >= 0 ? text.indexOf('>', lt) : -1;
    if (lt >= 0 && gt > lt) {
        m.address = decodeHeaderText(spaceTrimmed(text.sliced(lt + 1, gt - lt - 1)));
        // Has to outlive the unquote call on the next line, since the view it returns may point
        // into this buffer.
        QByteArray buffer;
        m.name = decodeHeaderText(unquote(text.first(lt), &buffer));
        return m;
    }
    // addr-spec alone, perhaps with the old "(Full Name)" comment.
    QByteArray address, comment;
    int depth = 0;
    for (const char c : text) {
        if (c == '(') {
            if (depth++ == 0)
                continue;
        } else if (c == ')' && depth > 0) {
            if (--depth == 0)
                continue;
        }
        (depth ? comment : address) += c;
    }
    m.address = decodeHeaderText(spaceTrimmed(address));
    m.name = decodeHeaderText(spaceTrimmed(comment));
    return m;
}

// False when case folding leaves the text as it is: ASCII without capitals.
bool mayFold(const QString &s)
{
    // Errs towards true: a lower-case letter outside ASCII also counts as folding. A wrong true
    // costs one caseFolded, while a wrong false would leave a text unfolded and make needles miss
    // it.
    const auto *p = reinterpret_cast<const char16_t *>(s.constData());
    const char16_t *const end = p + s.size();
    // Four units at a time: a lane is a capital when adding 0x3F (from 'A') sets bit 7 and
    // adding 0x25 (past 'Z') does not; any unit at or above 0x80 folds too.
    for (; end - p >= 4; p += 4) {
        quint64 w;
        // Copied rather than read through a cast pointer, which would break the aliasing and
        // alignment rules.
        std::memcpy(&w, p, 8);
        // Has to come before the sums below: with all four units under 0x80, a lane reaches at
        // most 0x7F + 0x3F = 0xBE, so no carry spills into its neighbour.
        if (w & 0xFF80FF80FF80FF80ull)
            return true;
        // "Q" is 0x51: 0x51 + 0x3F = 0x90 has bit 7 and 0x51 + 0x25 = 0x76 has not, so it is a
        // capital. For "q", 0x71, the sums are 0xB0 and 0x96; both have the bit and the lane drops
        // out.
        const quint64 capital =
            (w + 0x003F003F003F003Full) & ~(w + 0x0025002500250025ull) & 0x0080008000800080ull;
        if (capital)
            return true;
    }
    // The up to three units left over, tested one by one by the same rule.
    for (; p < end; ++p) {
        if (*p >= 0x80 || (*p >= 'A' && *p <= 'Z'))
            return true;
    }
    return false;
}

// As QString::toCaseFolded, without its work for the usual ASCII text, and without a copy
// where nothing changes.
QString caseFolded(const QString &s)
{
    // One unit outside ASCII hands the whole text to Qt, since folding there is not a fixed offset
    // and may change the length. Otherwise a single pass tells whether there is a capital to lower
    // at all.
    bool upper = false;
    for (const QChar c : s) {
        const char16_t u = c.unicode();
        if (u >= 0x80)
            return s.toCaseFolded();
        upper |= u >= 'A' && u <= 'Z';
    }
    if (!upper)
        return s;
    QString out = s;
    // Writing through a non-const iterator detaches out from s, so the caller's string keeps its
    // capitals.
    for (QChar &c : out) {
        if (c.unicode() >= 'A' && c.unicode() <= 'Z')
            c = QChar(c.unicode() + ('a' - 'A'));
    }
    return out;
}

// For parts read from a whole field of a fixed name. Named never gets here, as makeTexts uses the
// rule's own name, and the address, name and domain parts go through mailboxes; From is what the
// default answers for.
const char *fieldOf(RuleMessage::Part part)
{
    switch (part) {
    case RuleMessage::Part::Subject:
        return "Subject";
    case RuleMessage::Part::To:
        return "To";
    case RuleMessage::Part::Cc:
        return "Cc";
    case RuleMessage::Part::ReplyTo:
        return "Reply-To";
    default:
        return "From";
    }
}

} // namespace

// The block is built from m_header and not from the parameter, because its views need text that
// lives as long as this object. That relies on m_header being declared before m_block, as members
// are initialised in order of declaration.
RuleMessage::RuleMessage(const QByteArray &header, qint64 size, const QByteArray &authservId)
    : m_header(header), m_block(m_header), m_size(size), m_authservId(authservId)
{
}

// Gives each distinct part, or field name for Named, a small number that is the same for every
// message and rule in the process. Slots are handed out in the order of first asking, 0, 1, 2 and
// so on, and entries are not removed, so a number kept in a Node stays valid. The mutex lets rules
// be parsed on several threads.
int RuleMessage::textSlot(Part part, const QByteArray &name)
{
    static QMutex mutex;
    static QHash<QPair<int, QByteArray>, int> table;
    const QMutexLocker lock(&mutex);
    // Lower-casing lets "X-Spam" and "x-spam" share a slot, and so one decoded copy per message.
    // For parts other than Named the name is ignored.
    const auto key = qMakePair(int(part), part == Part::Named ? name.toLower() : QByteArray());
    const auto it = table.constFind(key);
    if (it != table.constEnd())
        return *it;
    // The size is read before the insertion, so the first entry gets 0 and numbers stay dense,
    // which suits their use as array positions.
    const int slot = int(table.size());
    table.insert(key, slot);
    return slot;
}

// Computed at the first call and kept. Every From field contributes, in header order, so a message
// with two of them is tested on the mailboxes of both.
const RuleMessage::Mailboxes &RuleMessage::mailboxes()
{
    if (!m_mailboxes) {
        Mailboxes out;
        m_block.forEachValue("From", [&out](QByteArrayView value) {
            splitMailboxes(value, [&out](QByteArrayView part) {
                // The views given to this lambda last only for the call; readMailbox decodes into
                // strings of its own, so nothing kept points at them.
                if (!spaceTrimmed(part).isEmpty())
                    out << readMailbox(part);
            });
        });
        m_mailboxes = std::move(out);
    }
    return *m_mailboxes;
}

// Fills and stores one entry of m_texts: the decoded texts of a part, either as sent or
// case-folded, each form under its own index. A repeated field gives one text per occurrence, an
// absent one an empty list, which is stored as well so the header is not searched again. The
// reference returned points into m_texts and may not survive a call that has to grow it.
const RuleMessage::Texts &RuleMessage::makeTexts(std::size_t index, int slot, Part part,
                                                 const QByteArray &name, bool folded)
{
    if (index >= std::size_t(m_texts.size()))
        m_texts.resize(qsizetype(index) + 1); // in place up to 48: growing costs no allocation
    // Built in a local and stored at the end, because the folded case calls texts again and that
    // may fill another entry of m_texts meanwhile.
    Texts texts;
    if (folded) {
        // The folded form is derived from the plain one, so fields are decoded once even when some
        // rules say "case" and others do not.
        const Texts &as = this->texts(slot, part, name, false);
        if (std::none_of(as.begin(), as.end(), mayFold)) {
            texts = as; // shared: lower-case ASCII folds to itself
        } else {
            texts.reserve(as.size());
            for (const QString &s : as)
                texts << caseFolded(s);
        }
    } else {
        switch (part) {
        case Part::FromAddress:
        case Part::FromName:
        case Part::FromDomain:
            for (const Mailbox &m : mailboxes()) {
                if (part == Part::FromAddress)
                    texts << m.address;
                else if (part == Part::FromName)
                    texts << m.name;
                else
                    texts << m.address.mid(m.address.lastIndexOf(QLatin1Char('@')) + 1);
            }
            break;
        default:
            // decodeHeaderText makes a string of its own, which is needed because the view v ends
            // with the lambda and its buffer is used again for the next field.
            m_block.forEachValue(part == Part::Named ? QByteArrayView(name) : fieldOf(part),
                                 [&texts](QByteArrayView v) { texts << decodeHeaderText(v); });
            break;
        }
    }
    m_texts[qsizetype(index)] = std::move(texts);
    return *m_texts[qsizetype(index)];
}

// Tells whether none of a part's texts holds a surrogate, which evaluateNode passes on to the
// regex match. An empty list counts as plain.
bool RuleMessage::findSurrogates(std::size_t index, int slot, Part part, const QByteArray &name,
                                 bool folded)
{
    const Texts &all = texts(slot, part, name, folded);
    const bool plain = std::all_of(
        all.begin(), all.end(), [](const QString &t) { return BoundedRegex::hasNoSurrogates(t); });
    // Yes is stored as 1 and no as 2, which keeps both apart from zero. An index beyond m_plain is
    // answered correctly but not remembered, so it is worked out anew when asked again.
    if (index < m_plain.size())
        m_plain[index] = plain ? 1 : 2;
    return plain;
}

// Read from the block at the first call; the spam-flag, spam-score and scl tests of all rules then
// share the one result.
const ProviderVerdict &RuleMessage::verdict()
{
    if (!m_verdict)
        m_verdict = ProviderVerdict::read(m_block);
    return *m_verdict;
}

// Parsed at most once per message. evaluateNode asks mayHoldAuthFailure first, so for most good
// mail this parsing is not reached from there.
const QList<AuthResult> &RuleMessage::authResults()
{
    if (!m_auth)
        m_auth = trustedAuthResults(m_block, m_authservId);
    return *m_auth;
}

namespace {

// "fail" in any case, or a bare CR (which unfolding drops, so it may split the word): a
// superset of the texts in which the parser can read a result fail or softfail.
bool holdsFail(QByteArrayView raw)
{
    // The answer may be true for no good reason, as in "failover", which only costs a full parse.
    // It must not be false when a failure can be read, since evaluateNode then answers False
    // without parsing.
    const char *const begin = raw.data();
    const char *const end = begin + raw.size();
    // Steps from one CR to the next with memchr. CR LF pairs belong to folding and are passed
    // over; a CR at the very end counts as bare. With an empty field cr < end is false at once, so
    // memchr is not called on a null pointer.
    for (const char *cr = begin;
         cr < end && (cr = static_cast<const char *>(std::memchr(cr, '\r', std::size_t(end - cr))));
         ++cr) {
        if (cr + 1 == end || cr[1] != '\n')
            return true;
    }
    // Compares four bytes as one integer. Both sides are loaded with memcpy from memory, so the
    // byte order of the machine does not matter, and the length test keeps the load within the
    // field.
    auto failAt = [end](const char *p) {
        if (end - p < 4)
            return false;
        quint32 w;
        std::memcpy(&w, p, 4);
        quint32 fail;
        std::memcpy(&fail, "fail", 4);
        // Or-ing 0x20 lowers exactly the letters' capitals among the bytes that could match.
        return (w | 0x20202020u) == fail;
    };
    const char *p = begin;
    // Eight bytes at a time, looking for an "f" or "F" among them.
    constexpr quint64 ones = 0x0101010101010101ull, highs = 0x8080808080808080ull;
    for (; end - p >= 8; p += 8) {
        quint64 w;
        std::memcpy(&w, p, 8);
        // A byte "f" or "F" becomes zero here: 0x46 | 0x20 = 0x66, and 0x66 ^ 0x66 = 0.
        const quint64 x = (w | 0x2020202020202020ull) ^ 0x6666666666666666ull;
        // The usual zero-byte test: subtracting 1 from a zero byte borrows and sets its high bit,
        // while ~x rules out bytes that had it set before. It is nonzero exactly when at least one
        // of the eight bytes is zero; which one is left to the loop.
        if ((x - ones) & ~x & highs) {
            // Starting points are tried up to p + 7, so a "fail" that begins in this block and
            // ends in the next is found too; failAt itself stops at the end of the field.
            for (int i = 0; i < 8; ++i) {
                if (failAt(p + i))
                    return true;
            }
        }
    }
    for (; p < end; ++p) {
        if (failAt(p))
            return true;
    }
    return false;
}

} // namespace

// A cheap test that spares most messages the parsing of their results. It looks at every
// Authentication-Results field, whichever server wrote it, and at the raw value, so it needs
// neither unfolding nor m_authservId. The answer is kept for the rules that follow.
bool RuleMessage::mayHoldAuthFailure()
{
    if (!m_mayHoldAuthFailure) {
        // The name may be in lower case here because nameKey ignores case; the key equals that of
        // the usual spelling.
        static const uint key = HeaderBlock::nameKey("authentication-results");
        bool found = false;
        for (const HeaderBlock::Field &field : m_block.fields()) {
            if (found || field.key != key ||
                !HeaderBlock::sameName(field.name, "Authentication-Results"))
                continue;
            found = holdsFail(field.raw);
        }
        m_mayHoldAuthFailure = found;
    }
    return *m_mayHoldAuthFailure;
}

// ---- conditions ---------------------------------------------------------------------------

struct Rule::Node
{
    // Decides which members mean something: left and right for And and Or, number for SpamScore,
    // Scl and Size, method and result for Auth, and part, op and what follows for Text. The parser
    // fills a node and then hands it out as const, so copies of a Rule can share one tree.
    enum class Kind
    {
        And,
        Or,
        SpamFlag,
        SpamScore,
        Scl,
        Auth,
        Size,
        Text
    } kind = Kind::SpamFlag;
    std::shared_ptr<const Node> left, right;
    // Compared with ">=". For Size it counts units of 1024 bytes, and the parser admits only whole
    // numbers for Size and Scl.
    double number = 0;
    QByteArray method, result;
    RuleMessage::Part part = RuleMessage::Part::From;
    QByteArray fieldName;
    enum class Op
    {
        Contains,
        Is,
        EndsWith,
        Matches
    } op = Op::Contains;
    int slot = 0;      // RuleMessage::textSlot of part and fieldName
    uint fieldKey = 0; // HeaderBlock::nameKey of fieldName
    QString needle;    // case-folded unless caseSensitive
    // How far a "contains" search may move on when the last unit of its window does not end a
    // match, by that unit's low byte: the nearest such unit in the needle (a skip table).
    std::array<quint8, 256> skip{};
    bool caseSensitive = false;
    bool folded = false; // texts compared case-folded: !caseSensitive, and not a regex
    BoundedRegex regex;
};

namespace {

using Node = Rule::Node;

// The largest step a quint8 in the table can hold.
constexpr qsizetype MaxSkip = 255;

// Builds the table for containsNeedle from the finished needle. For "spam" the steps are s 3, p 2,
// a 1 and 4 for other bytes, "m" included, since the last unit is left out of the loop. Without
// that exception "m" would get 0 and the search would stand still.
void prepareSkip(Node *n)
{
    const qsizetype m = n->needle.size();
    // A unit that does not occur lets the window jump its full length. Capping at 255 for longer
    // needles only makes steps shorter, so no match is missed.
    n->skip.fill(quint8(std::min(m, MaxSkip)));
    // Later positions overwrite earlier ones, which leaves the smallest step for a repeated unit,
    // and also for different units with the same low byte. The step may thus be too short but not
    // too long.
    for (qsizetype j = 0; j + 1 < m; ++j)
        n->skip[n->needle.at(j).unicode() & 0xFF] = quint8(std::min(m - 1 - j, MaxSkip));
}

// Code unit for code unit as QString::contains, without its set-up on every call: texts and
// needles are short, and a rule set asks the same needle of every message.
bool containsNeedle(QStringView text, const Node &n)
{
    const qsizetype m = n.needle.size();
    const qsizetype len = text.size();
    // Needed before the loop: for an empty needle m - 1 would be -1, and the table would hold
    // steps of 0.
    if (m == 0)
        return true;
    if (m > len)
        return false;
    const char16_t *h = text.utf16();
    const auto *needle = reinterpret_cast<const char16_t *>(n.needle.constData());
    const char16_t last = needle[m - 1];
    // Looks at the last unit of the window first. "spam" in "no spam": at i = 0 the window ends in
    // "s", step 3; at i = 3 it ends in "m", the three units before it match, and the search is
    // done.
    for (qsizetype i = 0; i <= len - m;) {
        const char16_t c = h[i + m - 1];
        if (c == last && std::memcmp(h + i, needle, std::size_t(m - 1) * sizeof(char16_t)) == 0)
            return true;
        i += n.skip[c & 0xFF];
    }
    return false;
}

// "and" over three values: one False settles it whatever the other is, so False with Unknown is
// False, but True with Unknown stays Unknown.
Truth both(Truth a, Truth b)
{
    if (a == Truth::False || b == Truth::False)
        return Truth::False;
    if (a == Truth::True && b == Truth::True)
        return Truth::True;
    return Truth::Unknown;
}

// "or" over three values, the mirror of both: one True settles it, and Unknown remains when the
// other side is False or Unknown.
Truth either(Truth a, Truth b)
{
    if (a == Truth::True || b == Truth::True)
        return Truth::True;
    if (a == Truth::False && b == Truth::False)
        return Truth::False;
    return Truth::Unknown;
}

// Unknown means the message does not let the question be answered, as with an unreadable score or
// an undecided regex; a field that is simply absent gives False. Callers must keep the two apart,
// since decide treats them differently for keep rules.
Truth evaluateNode(const Node &n, RuleMessage &m)
{
    switch (n.kind) {
    case Node::Kind::And: {
        const Truth l = evaluateNode(*n.left, m);
        // The right side is skipped only when the left is False. After Unknown it is still needed,
        // since a False there settles the whole. Or does the same with True, so writing the
        // cheaper test first saves work.
        return l == Truth::False ? l : both(l, evaluateNode(*n.right, m));
    }
    case Node::Kind::Or: {
        const Truth l = evaluateNode(*n.left, m);
        return l == Truth::True ? l : either(l, evaluateNode(*n.right, m));
    }
    case Node::Kind::SpamFlag:
        return m.verdict().flagged ? Truth::True : Truth::False;
    case Node::Kind::SpamScore: {
        const ProviderVerdict &v = m.verdict();
        if (v.scoreUnreadable)
            return Truth::Unknown;
        // No score in the message is False, not Unknown: "spam-score >= -5" does not hold for a
        // message without one.
        return v.score && *v.score >= n.number ? Truth::True : Truth::False;
    }
    case Node::Kind::Scl: {
        const ProviderVerdict &v = m.verdict();
        if (v.sclUnreadable)
            return Truth::Unknown;
        return v.scl && *v.scl >= n.number ? Truth::True : Truth::False;
    }
    case Node::Kind::Auth: {
        // A method fails when its results include the one named and none of them passed (one
        // good DKIM signature among bad ones is a good message).
        if (!m.mayHoldAuthFailure())
            return Truth::False;
        bool named = false;
        // The loop has to see every result, as a pass may come after a failure: dkim=fail followed
        // by dkim=pass gives False. Results are compared whole, so "spf=fail" does not hold for a
        // softfail.
        for (const AuthResult &r : m.authResults()) {
            if (r.method != n.method)
                continue;
            if (r.result == "pass")
                return Truth::False;
            named |= r.result == n.result;
        }
        return named ? Truth::True : Truth::False;
    }
    case Node::Kind::Size:
        // A negative size stands for one that is not known.
        if (m.size() < 0)
            return Truth::Unknown;
        // The division rounds down, so "size >= 100" begins to hold at 102400 bytes; 102399 bytes
        // give 99.
        return m.size() / 1024 >= qint64(n.number) ? Truth::True : Truth::False;
    case Node::Kind::Text: {
        // Most named fields are missing from most messages, and this bit test answers for them
        // without touching the text cache.
        if (n.part == RuleMessage::Part::Named && !m.block().mayHave(n.fieldKey))
            return Truth::False;
        const bool folded = n.folded;
        Truth out = Truth::False;
        // Asked once for all texts of the part, and only for regexes, as the other operators have
        // no use for it. It also comes before the loop, so nothing fills the text cache while the
        // loop holds a reference into it.
        const bool plain = n.op == Node::Op::Matches &&
                           m.textsWithoutSurrogates(n.slot, n.part, n.fieldName, folded);
        for (const QString &t : m.texts(n.slot, n.part, n.fieldName, folded)) {
            switch (n.op) {
            case Node::Op::Contains:
                if (containsNeedle(t, n))
                    return Truth::True;
                break;
            case Node::Op::Is:
                if (t == n.needle)
                    return Truth::True;
                break;
            case Node::Op::EndsWith:
                if (t.endsWith(n.needle))
                    return Truth::True;
                break;
            case Node::Op::Matches:
                switch (n.regex.match(t, plain)) {
                case BoundedRegex::Outcome::Match:
                    return Truth::True;
                case BoundedRegex::Outcome::Undecided:
                    // Noted, but the loop goes on: a later field of the same name may still match
                    // and make the answer True. Unknown is returned only when none does.
                    out = Truth::Unknown;
                    break;
                case BoundedRegex::Outcome::NoMatch:
                    break;
                }
                break;
            }
        }
        return out;
    }
    }
    return Truth::Unknown;
}

// ---- the rule syntax ----------------------------------------------------------------------
//
//   rule      = action "if" condition [ "#" comment ]
//   action    = "delete" / "keep" / "ask"
//   condition = all *( "or" all )           ; "and" binds tighter than "or"
//   all       = item *( "and" item )
//   item      = "(" condition ")" / test
//   test      = "spam-flag"
//             / "spam-score" ">=" number / "scl" ">=" number / "size" ">=" number [ "KB" ]
//             / ( "dmarc" / "dkim" ) "=" "fail" / "spf" "=" ( "fail" / "softfail" )
//             / part op text [ "case" ]
//   part      = "from" / "from-address" / "from-name" / "from-domain" / "subject" / "to"
//             / "cc" / "reply-to" / "header" string
//   op        = "contains" / "is" / "ends-with" / "matches"
//   text      = string / regex                ; a regex only after "matches"
//   string    = '"' chars '"'                  ; \" and \\ inside
//   regex     = "/" chars "/"                  ; \/ inside; otherwise QRegularExpression's
// Words are compared without case. Texts are compared without case unless "case" follows.

struct Token
{
    // Numbers have no kind of their own: "5", "-1.5" and "100KB" are Words, which number() reads.
    // End closes the list, so the parser can look ahead without testing for its length.
    enum class Kind
    {
        End,
        Word,
        String,
        Regex,
        AtLeast,
        Equals,
        Open,
        Close
    } kind = Kind::End;
    // For String and Regex the text between the delimiters, with its escapes already undone. The
    // kind has to be checked along with it, since a quoted "if" must not pass for the word.
    QString text;
    // Counted from 0; messages add 1.
    int column = 0;
};

// Recursive descent over a token list, with one method per line of the grammar: condition calls
// all, all calls item, and item calls test or, for a parenthesis, condition again. A method that
// fails returns null or false after noting the reason in m_error, and its callers only pass the
// failure on. Position and error are not reset, so an object serves for a single run.
class RuleParser
{
public:
    explicit RuleParser(const QString &line) : m_s(line) {}

    // Fills *rule piece by piece, so after a failure it may be half set; parseRule passes a local
    // one for that reason. error must not be null here.
    bool run(Rule *rule, QString *error)
    {
        if (!tokenize())
            return failed(error);
        const Token action = take();
        const QString a = action.text.toLower();
        if (action.kind != Token::Kind::Word ||
            (a != QLatin1String("delete") && a != QLatin1String("keep") &&
             a != QLatin1String("ask")))
            return fail(action, QStringLiteral("a rule begins with delete, keep or ask"), error);
        rule->action = a == QLatin1String("delete") ? Rule::Action::Delete
                       : a == QLatin1String("keep") ? Rule::Action::Keep
                                                    : Rule::Action::Ask;
        if (!isWord(peek(), "if"))
            return fail(peek(), QStringLiteral("\"if\" is expected after the action"), error);
        take();
        // Set before condition(), because test() marks usesSize and usesAuthResults on the rule
        // while it builds the tree.
        m_rule = rule;
        auto cond = condition();
        if (!cond)
            return failed(error);
        // condition() stops at the first token it cannot use. Without this test "delete if
        // spam-flag scl >= 5" would be taken as "delete if spam-flag" and the rest silently
        // dropped.
        if (peek().kind != Token::Kind::End)
            return fail(peek(), QStringLiteral("\"and\", \"or\" or the end is expected"), error);
        rule->condition = cond;
        // m_commentAt is the place of the "#", or the length of the line when there is none, so
        // left() then gives the whole line and the comment is empty.
        rule->text = m_s.left(m_commentAt).trimmed();
        rule->comment = m_commentAt < m_s.size() ? m_s.mid(m_commentAt + 1).trimmed() : QString();
        return true;
    }

private:
    static bool isWord(const Token &t, const char *w)
    {
        return t.kind == Token::Kind::Word &&
               t.text.compare(QLatin1String(w), Qt::CaseInsensitive) == 0;
    }

    bool failed(QString *error)
    {
        *error = m_error;
        return false;
    }
    // Returns false in every case, so bool methods can return its result directly. The methods
    // that return nodes call it and then return nullptr.
    bool fail(const Token &at, const QString &what, QString *error = nullptr)
    {
        // The first reason stays: it is noted where parsing went wrong, and a later one would only
        // be a consequence.
        if (m_error.isEmpty()) {
            m_error = what;
            m_error += at.kind == Token::Kind::End
                           ? QStringLiteral(" (at the end)")
                           : QStringLiteral(" (column ") + QString::number(at.column + 1) +
                                 QStringLiteral(": \"") + at.text + QStringLiteral("\")");
        }
        if (error)
            *error = m_error;
        return false;
    }

    bool tokenize()
    {
        m_commentAt = m_s.size();
        qsizetype i = 0;
        while (i < m_s.size()) {
            const QChar c = m_s.at(i);
            if (c.isSpace()) {
                ++i;
                continue;
            }
            Token t;
            t.column = int(i);
            // Seen only between tokens, as quoted texts and regexes are consumed whole below; a
            // "#" within them is part of the text.
            if (c == QLatin1Char('#')) {
                m_commentAt = i;
                break;
            }
            if (c == QLatin1Char('"') || c == QLatin1Char('/')) {
                const bool regex = c == QLatin1Char('/');
                t.kind = regex ? Token::Kind::Regex : Token::Kind::String;
                ++i;
                bool closed = false;
                while (i < m_s.size()) {
                    const QChar d = m_s.at(i++);
                    if (d == c) {
                        closed = true;
                        break;
                    }
                    if (d == QLatin1Char('\\') && i < m_s.size()) {
                        const QChar e = m_s.at(i);
                        // The delimiter can be escaped in both forms, a backslash only in a
                        // string. In a regex other escapes keep their backslash, so \d reaches the
                        // regex engine as written.
                        if (e == c || (!regex && e == QLatin1Char('\\'))) {
                            t.text += e;
                            ++i;
                            continue;
                        }
                        if (!regex) {
                            // i has already moved past the backslash, so it is that character's
                            // column counted from 1 without adding anything.
                            m_error = QStringLiteral("only \\\" and \\\\ may follow \\ in a text "
                                                     "(column ") +
                                      QString::number(i) + QLatin1Char(')');
                            return false;
                        }
                    }
                    t.text += d;
                }
                if (!closed) {
                    m_error = (regex ? QStringLiteral("the regular expression")
                                     : QStringLiteral("the text")) +
                              QStringLiteral(" beginning at column ") +
                              QString::number(t.column + 1) + QStringLiteral(" is not closed");
                    return false;
                }
            } else if (c == QLatin1Char('>') && i + 1 < m_s.size() &&
                       m_s.at(i + 1) == QLatin1Char('=')) {
                t.kind = Token::Kind::AtLeast;
                t.text = QStringLiteral(">=");
                i += 2;
            } else if (c == QLatin1Char('=') || c == QLatin1Char('(') || c == QLatin1Char(')')) {
                t.kind = c == QLatin1Char('=')   ? Token::Kind::Equals
                         : c == QLatin1Char('(') ? Token::Kind::Open
                                                 : Token::Kind::Close;
                t.text = c;
                ++i;
            } else if (c.isLetterOrNumber() || c == QLatin1Char('-') || c == QLatin1Char('.')) {
                // Also takes numbers, signs and dots, so "spam-score", "-1.5" and "10KB" each
                // become one token. An underscore may continue a word but not begin one.
                t.kind = Token::Kind::Word;
                while (i < m_s.size() &&
                       (m_s.at(i).isLetterOrNumber() || m_s.at(i) == QLatin1Char('-') ||
                        m_s.at(i) == QLatin1Char('.') || m_s.at(i) == QLatin1Char('_')))
                    t.text += m_s.at(i++);
            } else {
                m_error = QStringLiteral("the character \"") + c +
                          QStringLiteral("\" has no place here (column ") + QString::number(i + 1) +
                          QLatin1Char(')');
                return false;
            }
            m_tokens << t;
        }
        // A default Token is of kind End. It is appended even for an empty line, so peek() has
        // something to return from the start.
        Token end;
        end.column = int(m_commentAt);
        m_tokens << end;
        return true;
    }

    const Token &peek() const { return m_tokens.at(m_pos); }
    Token take()
    {
        const Token t = m_tokens.at(m_pos);
        // The End token is not stepped over: taking it repeatedly gives it again, so test() can
        // take several tokens in a row on a line that breaks off early and report the end.
        if (m_pos + 1 < m_tokens.size())
            ++m_pos;
        return t;
    }

    std::shared_ptr<const Node> join(Node::Kind kind, std::shared_ptr<const Node> l,
                                     std::shared_ptr<const Node> r)
    {
        auto n = std::make_shared<Node>();
        n->kind = kind;
        n->left = std::move(l);
        n->right = std::move(r);
        return n;
    }

    // Groups to the left, and since its operands come from all(), "a or b and c" becomes Or(a,
    // And(b, c)).
    std::shared_ptr<const Node> condition()
    {
        auto l = all();
        while (l && isWord(peek(), "or")) {
            take();
            auto r = all();
            if (!r)
                return nullptr;
            l = join(Node::Kind::Or, l, r);
        }
        return l;
    }

    std::shared_ptr<const Node> all()
    {
        auto l = item();
        while (l && isWord(peek(), "and")) {
            take();
            auto r = item();
            if (!r)
                return nullptr;
            l = join(Node::Kind::And, l, r);
        }
        return l;
    }

    // Parentheses leave no node behind: the inner tree is returned as it is, and grouping shows
    // only in its shape.
    std::shared_ptr<const Node> item()
    {
        if (peek().kind == Token::Kind::Open) {
            take();
            auto c = condition();
            if (!c)
                return nullptr;
            if (peek().kind != Token::Kind::Close) {
                fail(peek(), QStringLiteral("\")\" is expected"));
                return nullptr;
            }
            take();
            return c;
        }
        return test();
    }

    // Reads ">=" and a number into n. n->kind must be set before the call, because the KB suffix
    // and the ban on negative values apply to Size only. whole asks for a number without a
    // fraction.
    bool number(Node *n, bool whole)
    {
        if (peek().kind != Token::Kind::AtLeast)
            return fail(peek(), QStringLiteral("\">=\" is expected"));
        take();
        const Token t = take();
        QString text = t.text;
        bool kb = false;
        // "100KB" is one token and its suffix is cut here; "100 KB" is two, and the second is
        // taken further down. A bare "KB" leaves an empty text, which fails as a number.
        if (n->kind == Node::Kind::Size &&
            text.endsWith(QLatin1String("kb"), Qt::CaseInsensitive)) {
            text.chop(2);
            kb = true;
        }
        bool ok = t.kind == Token::Kind::Word;
        n->number = ok ? text.toDouble(&ok) : 0;
        // 5.5 becomes 5 as an integer, which is not equal to 5.5, so it is refused; "5.0" passes.
        if (ok && whole)
            ok = n->number == double(qint64(n->number));
        if (ok && n->kind == Node::Kind::Size)
            ok = n->number >= 0;
        if (!ok)
            return fail(t, whole ? QStringLiteral("a whole number is expected")
                                 : QStringLiteral("a number is expected"));
        // Not done when the suffix was attached, so in "100KB KB" the second one remains and run()
        // reports it.
        if (n->kind == Node::Kind::Size && !kb && isWord(peek(), "kb"))
            take();
        return true;
    }

    // Builds one leaf. The first word chooses the form, and the tokens after it are taken in a
    // fixed order; a token that is not a Word gives an empty w, which equals none of the known
    // words.
    std::shared_ptr<const Node> test()
    {
        auto n = std::make_shared<Node>();
        const Token t = take();
        const QString w = t.kind == Token::Kind::Word ? t.text.toLower() : QString();
        static const struct
        {
            const char *word;
            RuleMessage::Part part;
        } parts[] = {{"from", RuleMessage::Part::From},
                     {"from-address", RuleMessage::Part::FromAddress},
                     {"from-name", RuleMessage::Part::FromName},
                     {"from-domain", RuleMessage::Part::FromDomain},
                     {"subject", RuleMessage::Part::Subject},
                     {"to", RuleMessage::Part::To},
                     {"cc", RuleMessage::Part::Cc},
                     {"reply-to", RuleMessage::Part::ReplyTo},
                     {"header", RuleMessage::Part::Named}};
        if (w == QLatin1String("spam-flag")) {
            n->kind = Node::Kind::SpamFlag;
            return n;
        }
        if (w == QLatin1String("spam-score") || w == QLatin1String("scl") ||
            w == QLatin1String("size")) {
            n->kind = w == QLatin1String("spam-score") ? Node::Kind::SpamScore
                      : w == QLatin1String("scl")      ? Node::Kind::Scl
                                                       : Node::Kind::Size;
            if (n->kind == Node::Kind::Size)
                m_rule->usesSize = true;
            // A spam score may have a fraction, while scl and size have to be whole.
            if (!number(n.get(), n->kind != Node::Kind::SpamScore))
                return nullptr;
            return n;
        }
        if (w == QLatin1String("dmarc") || w == QLatin1String("dkim") ||
            w == QLatin1String("spf")) {
            n->kind = Node::Kind::Auth;
            // Stored in lower case, as is the result below, because evaluateNode compares both
            // byte for byte with what was read from the message.
            n->method = w.toLatin1();
            if (peek().kind != Token::Kind::Equals) {
                fail(peek(), QStringLiteral("\"=\" is expected after ") + w);
                return nullptr;
            }
            take();
            const Token r = take();
            const QString result = r.kind == Token::Kind::Word ? r.text.toLower() : QString();
            const bool ok = result == QLatin1String("fail") ||
                            (w == QLatin1String("spf") && result == QLatin1String("softfail"));
            if (!ok) {
                fail(r, w == QLatin1String("spf") ? QStringLiteral("spf= takes fail or softfail")
                                                  : w + QStringLiteral("= takes fail"));
                return nullptr;
            }
            n->result = result.toLatin1();
            m_rule->usesAuthResults = true;
            return n;
        }
        bool known = false;
        for (const auto &p : parts) {
            if (w == QLatin1String(p.word)) {
                n->part = p.part;
                known = true;
            }
        }
        if (!known) {
            fail(t, QStringLiteral("a condition is expected"));
            return nullptr;
        }
        n->kind = Node::Kind::Text;
        if (n->part == RuleMessage::Part::Named) {
            const Token name = take();
            bool ok = name.kind == Token::Kind::String && !name.text.isEmpty();
            // Printable ASCII without blank or colon, which is what a field name may consist of.
            // With "Subject:" no field could match, since the block keeps names without their
            // colon; the error tells the user at once.
            for (const QChar c : name.text)
                ok &= c.unicode() > 32 && c.unicode() < 127 && c != QLatin1Char(':');
            if (!ok) {
                fail(name, QStringLiteral("a field name in quotes is expected after header"));
                return nullptr;
            }
            n->fieldName = name.text.toLatin1();
            // Computed once here, so that evaluateNode can ask mayHave for each message without
            // deriving the key again.
            n->fieldKey = HeaderBlock::nameKey(n->fieldName);
        }
        const Token op = take();
        const QString o = op.kind == Token::Kind::Word ? op.text.toLower() : QString();
        if (o == QLatin1String("contains"))
            n->op = Node::Op::Contains;
        else if (o == QLatin1String("is"))
            n->op = Node::Op::Is;
        else if (o == QLatin1String("ends-with"))
            n->op = Node::Op::EndsWith;
        else if (o == QLatin1String("matches"))
            n->op = Node::Op::Matches;
        else {
            fail(op, QStringLiteral("contains, is, ends-with or matches is expected"));
            return nullptr;
        }
        const Token value = take();
        // After "matches" a quoted text is accepted as well and is still a regex: in matches "a.b"
        // the dot stands for any character. What differs is the escaping, where a backslash has to
        // be doubled.
        const bool regexOk = n->op == Node::Op::Matches && value.kind == Token::Kind::Regex;
        if (value.kind != Token::Kind::String && !regexOk) {
            fail(value, n->op == Node::Op::Matches
                            ? QStringLiteral("a /regular expression/ or a \"text\" is expected")
                            : QStringLiteral("a \"text\" in quotes is expected"));
            return nullptr;
        }
        if (value.text.isEmpty()) {
            // An empty text is in every field: such a rule would take every message.
            fail(value, QStringLiteral("the text is empty"));
            return nullptr;
        }
        if (isWord(peek(), "case")) {
            take();
            n->caseSensitive = true;
        }
        // Has to wait until part and fieldName are both known, since the slot is looked up from
        // the two.
        n->slot = RuleMessage::textSlot(n->part, n->fieldName);
        // A regex gets the texts as sent and is told itself to ignore case; folded texts would not
        // suit a pattern that contains capitals.
        n->folded = !n->caseSensitive && n->op != Node::Op::Matches;
        if (n->op == Node::Op::Matches) {
            n->regex = BoundedRegex(value.text, !n->caseSensitive);
            if (!n->regex.isValid()) {
                fail(value, QStringLiteral("the regular expression does not compile: ") +
                                n->regex.errorString());
                return nullptr;
            }
        } else {
            // Folded by the same rules as the texts it will be compared with, so evaluation needs
            // no comparison without case. prepareSkip follows because its steps depend on the
            // final needle.
            n->needle = n->caseSensitive ? value.text : value.text.toCaseFolded();
            prepareSkip(n.get());
        }
        return n;
    }

    QString m_s;
    QList<Token> m_tokens;
    qsizetype m_pos = 0;
    qsizetype m_commentAt = 0;
    QString m_error;
    Rule *m_rule = nullptr;
};

// Blank lines count too, so neither kind is parsed or reported as an error.
bool isCommentLine(const QString &line)
{
    const QString t = line.trimmed();
    return t.isEmpty() || t.startsWith(QLatin1Char('#'));
}

} // namespace

// *rule changes only on success, so a caller can try a text without losing the rule it has. error
// may be null. The line number is not set here; parse adds it.
bool RuleSet::parseRule(const QString &text, Rule *rule, QString *error)
{
    Rule r;
    QString why;
    if (!RuleParser(text).run(&r, &why)) {
        if (error)
            *error = why;
        return false;
    }
    *rule = r;
    return true;
}

// A line that does not parse is reported, if errors is given, and left out, while the rules around
// it still take effect. Rules keep the order of the lines, which decide depends on.
RuleSet RuleSet::parse(const QStringList &lines, QList<Error> *errors)
{
    RuleSet set;
    for (int i = 0; i < lines.size(); ++i) {
        if (isCommentLine(lines.at(i)))
            continue;
        Rule rule;
        QString error;
        if (parseRule(lines.at(i), &rule, &error)) {
            // Counted from 1 over all lines, comments and blank ones included, so it matches what
            // an editor shows.
            rule.line = i + 1;
            set.m_rules.append(rule);
        } else if (errors) {
            errors->append({i + 1, error});
        }
    }
    return set;
}

// Tells whether a size matters to these rules. If one does and the message's size is given as
// negative, its test is Unknown, which is enough for a keep rule to apply.
bool RuleSet::usesSize() const
{
    for (const Rule &r : m_rules) {
        if (r.usesSize)
            return true;
    }
    return false;
}

bool RuleSet::usesAuthResults() const
{
    for (const Rule &r : m_rules) {
        if (r.usesAuthResults)
            return true;
    }
    return false;
}

Truth RuleSet::evaluate(const Rule &rule, RuleMessage &message)
{
    // A Rule that was not filled by the parser has no tree. Unknown keeps a delete or ask rule of
    // that kind from acting.
    if (!rule.condition)
        return Truth::Unknown;
    return evaluateNode(*rule.condition, message);
}

// ---- the file -----------------------------------------------------------------------------

namespace {
// A rules file is typed by a person; anything far larger is not one.
constexpr qint64 MaxRulesFileSize = 16 * 1024 * 1024;
} // namespace

QString RulesFile::pathIn(const QString &workDir)
{
    // Without a directory the bare name is returned, not "/" and the name, which would point at
    // the root; it is then relative to the current directory.
    if (workDir.isEmpty())
        return QString::fromLatin1(FileName);
    return workDir + QLatin1Char('/') + QString::fromLatin1(FileName);
}

// A missing file is no error but means no rules: true with an empty list. On failure the list is
// empty as well, so the return value is what tells the two apart.
bool RulesFile::read(const QString &path, QStringList *lines, QString *error)
{
    lines->clear();
    QFile file(path);
    if (!file.exists())
        return true;
    if (!file.open(QIODevice::ReadOnly)) {
        if (error)
            *error = file.errorString();
        return false;
    }
    if (file.size() > MaxRulesFileSize) {
        if (error)
            *error = QStringLiteral("the file is too large to be a rules file");
        return false;
    }
    QByteArray bytes = file.readAll();
    if (bytes.startsWith("\xEF\xBB\xBF"))
        bytes.remove(0, 3);
    // Stateless, since the whole file is decoded in one call: a character cut off at the end
    // counts as an error instead of being held back for more input.
    QStringDecoder utf8(QStringConverter::Utf8, QStringConverter::Flag::Stateless);
    // Assigning to a QString is what runs the conversion, so hasError must be asked after this
    // line.
    QString text = utf8.decode(bytes);
    if (utf8.hasError()) {
        if (error)
            *error = QStringLiteral("the file is not UTF-8 text");
        return false;
    }
    // CR LF goes first. The other way round its CR would become a line break of its own, and
    // "a\r\nb" would give three lines and wrong line numbers.
    text.replace(QLatin1String("\r\n"), QLatin1String("\n"));
    text.replace(QLatin1Char('\r'), QLatin1Char('\n'));
    // Splitting an empty text gives one empty line, not none, so it is handled apart.
    if (text.isEmpty())
        return true;
    // The last line break ends a line and does not begin another: "a\n" is one line. Only one is
    // removed, so blank lines at the end of the file survive being read and written back.
    if (text.endsWith(QLatin1Char('\n')))
        text.chop(1);
    *lines = text.split(QLatin1Char('\n'));
    return true;
}

// Ends every line with CR LF, the last one too, which read takes off again, so lines that contain
// no line break come back unchanged. An empty list writes an empty file, which reads as no lines.
bool RulesFile::write(const QString &path, const QStringList &lines, QString *error)
{
    QByteArray bytes;
    for (const QString &line : lines)
        bytes += line.toUtf8() + "\r\n";
    return DurableFile::writeWhole(path, bytes, error);
}

// ---- presets and the decision -------------------------------------------------------------

const QList<RulePreset> &rulePresets()
{
    // The second text of each pair is a complete rule in the syntax above, so a change to the
    // grammar's words has to be carried over here.
    static const QList<RulePreset> presets{
        {QStringLiteral("The provider's filter flags spam"), QStringLiteral("delete if spam-flag")},
        {QStringLiteral("The provider's spam score is 5 or more"),
         QStringLiteral("delete if spam-score >= 5")},
        {QStringLiteral("Microsoft's spam level (SCL) is 5 or more"),
         QStringLiteral("delete if scl >= 5")},
        {QStringLiteral("DMARC fails"), QStringLiteral("delete if dmarc=fail")},
        {QStringLiteral("DKIM fails"), QStringLiteral("delete if dkim=fail")},
        {QStringLiteral("SPF fails"), QStringLiteral("delete if spf=fail")},
        {QStringLiteral("DMARC and SPF fail"), QStringLiteral("delete if dmarc=fail and spf=fail")},
    };
    return presets;
}

QString ruleWhy(const Rule &rule)
{
    // Lines count from 1, so a value that is not positive marks a rule that did not come through
    // RuleSet::parse.
    if (rule.line > 0)
        return QStringLiteral("rule at line ") + QString::number(rule.line) + QStringLiteral(": ") +
               rule.text;
    return QStringLiteral("rule: ") + rule.text;
}

Decision decide(const RuleSet &rules, RuleMessage &message, const MatchResult &listResult,
                const QList<QByteArray> &entries)
{
    Decision d;
    if (listResult.outcome == MatchOutcome::Exempt) {
        d.by = Decision::By::TrustedEntry;
        // The first exemption in display order that occurs: the one the match stopped at.
        for (const QByteArray &entry : entries) {
            // Looks for the entry without its first byte, byte for byte, in the whole header text.
            // The size test leaves out a lone "*", whose empty remainder occurs in every header.
            // If nothing is found the message is still exempt and only the entry in the reason
            // stays empty.
            if (entry.contains('*') && entry.size() > 1 &&
                message.header().contains(entry.mid(1))) {
                d.entry = entry;
                break;
            }
        }
        d.why =
            QStringLiteral("trusted entry \"") + QString::fromLocal8Bit(d.entry) + QLatin1Char('"');
        return d;
    }
    // Keep rules have a pass of their own, so one at the end of the file still wins over a delete
    // rule at the top.
    for (int i = 0; i < rules.size(); ++i) {
        const Rule &rule = rules.at(i);
        if (rule.action != Rule::Action::Keep)
            continue;
        const Truth t = RuleSet::evaluate(rule, message);
        // Unknown is enough to keep, while the pass below demands True. Both lean the same way: a
        // message that cannot be judged is not deleted by a rule.
        if (t != Truth::False) {
            d.by = Decision::By::KeepRule;
            d.rule = i;
            d.why = ruleWhy(rule);
            if (t == Truth::Unknown)
                d.why += QStringLiteral(" (undecided: kept)");
            return d;
        }
    }
    // Delete and ask rules share one pass, so among them the order in the file decides: an ask
    // rule above a delete rule that also holds leads to asking.
    for (int i = 0; i < rules.size(); ++i) {
        const Rule &rule = rules.at(i);
        if (rule.action == Rule::Action::Keep)
            continue;
        if (RuleSet::evaluate(rule, message) == Truth::True) {
            d.action =
                rule.action == Rule::Action::Ask ? Decision::Action::Ask : Decision::Action::Delete;
            d.by = Decision::By::Rule;
            d.rule = i;
            d.why = ruleWhy(rule);
            return d;
        }
    }
    // Comes after the rules, so an ask rule that holds turns what this entry would delete into a
    // question.
    if (listResult.outcome == MatchOutcome::Spam) {
        d.action = Decision::Action::Delete;
        d.by = Decision::By::BlockingEntry;
        d.entry = listResult.entry;
        d.why = QStringLiteral("entry \"") + QString::fromLocal8Bit(d.entry) + QLatin1Char('"');
        return d;
    }
    d.why = QStringLiteral("no rule or entry");
    return d;
}
