#include "authresults.h"

#include <cstring>

namespace {

// What each byte may be, looked up once per byte of a field.
enum CharClass : quint8
{
    TokenChar = 1, // RFC 2045 token: printable ASCII but the tspecials
    Special = 2,   // RFC 2045 tspecials: the characters that end a token
    Blank = 4,     // blanks and the line breaks of folding
    KeywordChar = 8
};

struct CharTable
{
    quint8 c[256] = {};
    constexpr CharTable()
    {
        for (int i = 33; i < 127; ++i)
            c[i] = TokenChar;
        for (const char s :
             {'(', ')', '<', '>', '@', ',', ';', ':', '\\', '"', '/', '[', ']', '?', '='})
            c[uchar(s)] = Special;
        for (const char b : {' ', '\t', '\r', '\n'})
            c[uchar(b)] = Blank;
        for (int i = 'a'; i <= 'z'; ++i)
            c[i] |= KeywordChar;
        for (int i = 'A'; i <= 'Z'; ++i)
            c[i] |= KeywordChar;
        for (int i = '0'; i <= '9'; ++i)
            c[i] |= KeywordChar;
        c[uchar('-')] |= KeywordChar;
    }
};

constexpr CharTable chars;

bool is(char c, CharClass k)
{
    return chars.c[uchar(c)] & k;
}

// Letters, digits and hyphens (RFC 5321 Ldh-str), as methods and results are.
bool isKeyword(QByteArrayView w)
{
    if (w.isEmpty())
        return false;
    for (const char c : w) {
        if (!is(c, KeywordChar))
            return false;
    }
    return w.back() != '-';
}

// ASCII case-insensitive; b in lower case.
bool sameWord(QByteArrayView a, QByteArrayView lower)
{
    if (a.size() != lower.size())
        return false;
    for (qsizetype i = 0; i < a.size(); ++i) {
        char c = a[i];
        if (c >= 'A' && c <= 'Z')
            c = char(c + ('a' - 'A'));
        if (c != lower[i])
            return false;
    }
    return true;
}

struct Token
{
    enum Kind
    {
        End,
        Word,
        Quoted,
        Special,
        Bad
    } kind = End;
    // The word or the special character, a view of the field's value; for a quoted string its
    // text without quotes and quoted pairs, in `quoted`.
    QByteArrayView text;
    QByteArray quoted;
    QByteArrayView value() const { return kind == Quoted ? QByteArrayView(quoted) : text; }
};

// Reads the field's raw value: folding line breaks count as blanks, and inside quoted
// strings they are dropped, as unfolding would.
class Lexer
{
public:
    explicit Lexer(QByteArrayView v) : m_v(v) { advance(); }

    const Token &peek() const { return m_next; }
    Token take()
    {
        Token t = std::move(m_next);
        advance();
        return t;
    }
    bool takeSpecial(char c)
    {
        if (m_next.kind == Token::Special && m_next.text[0] == c) {
            advance();
            return true;
        }
        return false;
    }
    QString error;

private:
    // Blanks and comments (nested, with quoted pairs) between tokens.
    bool skipCfws()
    {
        while (m_p < m_v.size()) {
            const char c = m_v[m_p];
            if (is(c, Blank)) {
                ++m_p;
            } else if (c == '(') {
                int depth = 0;
                do {
                    if (m_p >= m_v.size()) {
                        error = QStringLiteral("a comment is not closed");
                        return false;
                    }
                    const char d = m_v[m_p++];
                    if (d == '\\')
                        ++m_p;
                    else if (d == '(')
                        ++depth;
                    else if (d == ')')
                        --depth;
                } while (depth > 0);
            } else {
                return true;
            }
        }
        return true;
    }

    void advance()
    {
        m_next.kind = Token::End;
        m_next.text = {};
        if (!m_next.quoted.isNull())
            m_next.quoted.clear();
        if (!skipCfws()) {
            m_next.kind = Token::Bad;
            return;
        }
        if (m_p >= m_v.size())
            return;
        const char c = m_v[m_p];
        if (c == '"') {
            ++m_p;
            while (true) {
                if (m_p >= m_v.size()) {
                    error = QStringLiteral("a quoted string is not closed");
                    m_next.kind = Token::Bad;
                    return;
                }
                const char d = m_v[m_p++];
                if (d == '"')
                    break;
                if (d == '\\') {
                    if (m_p >= m_v.size())
                        continue;
                    const char e = m_v[m_p++];
                    if (e != '\r' && e != '\n')
                        m_next.quoted += e;
                } else if (d != '\r' && d != '\n') {
                    m_next.quoted += d;
                }
            }
            m_next.kind = Token::Quoted;
        } else if (is(c, Special)) {
            m_next.kind = Token::Special;
            m_next.text = m_v.sliced(m_p, 1);
            ++m_p;
        } else if (is(c, TokenChar)) {
            const qsizetype b = m_p;
            while (m_p < m_v.size() && is(m_v[m_p], TokenChar))
                ++m_p;
            m_next.kind = Token::Word;
            m_next.text = m_v.sliced(b, m_p - b);
        } else {
            error = QStringLiteral("a character that has no place here");
            m_next.kind = Token::Bad;
        }
    }

    QByteArrayView m_v;
    qsizetype m_p = 0;
    Token m_next;
};

bool isValue(const Token &t)
{
    return t.kind == Token::Word || t.kind == Token::Quoted;
}

bool allDigits(QByteArrayView w)
{
    if (w.isEmpty())
        return false;
    for (const char c : w) {
        if (c < '0' || c > '9')
            return false;
    }
    return true;
}

bool fail(AuthResultsField *f, Lexer &lex, const QString &what)
{
    f->valid = false;
    f->results.clear();
    f->error = lex.error.isEmpty() ? what : lex.error;
    return false;
}

// The word in lower case, as a copy of its own (the word points into the field's value). The
// methods and results every field repeats come from a table, without an allocation each.
QByteArray lowerKeyword(QByteArrayView word)
{
    static const QByteArray known[] = {
        QByteArrayLiteral("spf"),       QByteArrayLiteral("dkim"),
        QByteArrayLiteral("dmarc"),     QByteArrayLiteral("arc"),
        QByteArrayLiteral("pass"),      QByteArrayLiteral("fail"),
        QByteArrayLiteral("none"),      QByteArrayLiteral("neutral"),
        QByteArrayLiteral("softfail"),  QByteArrayLiteral("temperror"),
        QByteArrayLiteral("permerror"), QByteArrayLiteral("policy"),
        QByteArrayLiteral("hardfail"),  QByteArrayLiteral("bestguesspass")};
    for (const QByteArray &k : known) {
        if (sameWord(word, k))
            return k;
    }
    return word.toByteArray().toLower();
}

bool parseResinfo(Lexer &lex, AuthResultsField *f)
{
    // methodspec: method [ "/" version ] "=" result
    Token method = lex.take();
    if (method.kind != Token::Word || !isKeyword(method.text))
        return fail(f, lex, QStringLiteral("a method is expected after \";\""));
    if (lex.takeSpecial('/')) {
        const Token version = lex.take();
        if (version.kind != Token::Word || !allDigits(version.text))
            return fail(f, lex, QStringLiteral("a method version is expected after \"/\""));
    }
    if (!lex.takeSpecial('='))
        return fail(f, lex, QStringLiteral("\"=\" is expected after the method"));
    Token result = lex.take();
    if (result.kind != Token::Word || !isKeyword(result.text))
        return fail(f, lex, QStringLiteral("a result is expected after \"=\""));
    AuthResult r{lowerKeyword(method.text), lowerKeyword(result.text)};
    if (r.result == "hardfail")
        r.result = QByteArrayLiteral("fail");
    f->results.append(r);

    // [ reasonspec ] then property items, until ";" or the end.
    bool first = true;
    while (lex.peek().kind == Token::Word) {
        const Token name = lex.take();
        if (!lex.takeSpecial('='))
            return fail(f, lex,
                        QStringLiteral("\"=\" is expected after ") +
                            QString::fromLatin1(name.text.toByteArray()));
        const bool reason = first && sameWord(name.text, "reason");
        first = false;
        if (!reason) {
            // ptype "." property: the lexer keeps "." inside a token.
            const qsizetype dot = name.text.indexOf('.');
            if (dot <= 0 || dot == name.text.size() - 1 || !isKeyword(name.text.first(dot)))
                return fail(f, lex, QStringLiteral("a property \"ptype.property\" is expected"));
        }
        // pvalue: value, or [ [ local-part ] "@" ] domain-name
        bool any = false;
        if (isValue(lex.peek())) {
            lex.take();
            any = true;
        }
        if (!reason && lex.takeSpecial('@')) {
            if (lex.peek().kind != Token::Word)
                return fail(f, lex, QStringLiteral("a domain is expected after \"@\""));
            lex.take();
            any = true;
        }
        if (!any)
            return fail(f, lex, QStringLiteral("a value is expected after \"=\""));
    }
    return true;
}

} // namespace

AuthResultsField parseAuthenticationResults(QByteArrayView value)
{
    AuthResultsField f;
    f.results.reserve(4); // spf, dkim, dmarc and one more without growing
    Lexer lex(value);
    const Token id = lex.take();
    if (!isValue(id)) {
        fail(&f, lex, QStringLiteral("the field does not begin with an authserv-id"));
        return f;
    }
    f.authservId = id.value().toByteArray();
    if (lex.peek().kind == Token::Word && allDigits(lex.peek().text))
        lex.take(); // authres-version
    if (lex.peek().kind == Token::End) {
        // Only "; none" is allowed by the grammar, but an id alone says the same.
        f.valid = true;
        return f;
    }
    if (!lex.takeSpecial(';')) {
        fail(&f, lex, QStringLiteral("\";\" is expected after the authserv-id"));
        return f;
    }
    if (lex.peek().kind == Token::Word && sameWord(lex.peek().text, "none")) {
        lex.take();
        if (lex.peek().kind == Token::End) {
            f.valid = true;
            return f;
        }
        fail(&f, lex, QStringLiteral("nothing may follow \"none\""));
        return f;
    }
    while (true) {
        if (!parseResinfo(lex, &f))
            return f;
        if (lex.peek().kind == Token::End)
            break;
        if (!lex.takeSpecial(';')) {
            fail(&f, lex, QStringLiteral("\";\" is expected between results"));
            return f;
        }
        if (lex.peek().kind == Token::End)
            break; // a trailing ";" is common and harmless
    }
    f.valid = true;
    return f;
}

namespace {

// The lexer reads a folded value as its unfolded text, but for a bare CR (which unfolding drops
// from the middle of a word): then the value is unfolded first.
QByteArrayView readable(QByteArrayView raw, QByteArray *buffer)
{
    const char *const end = raw.data() + raw.size();
    for (const char *cr = raw.data();
         cr < end && (cr = static_cast<const char *>(std::memchr(cr, '\r', std::size_t(end - cr))));
         ++cr) {
        if (cr + 1 == end || cr[1] != '\n') {
            *buffer = HeaderBlock::unfold(raw);
            return *buffer;
        }
    }
    return raw;
}

} // namespace

QList<AuthResult> trustedAuthResults(const HeaderBlock &block, QByteArrayView authservId)
{
    QList<AuthResult> out;
    if (authservId.isEmpty())
        return out;
    bool counting = false;
    static const uint received = HeaderBlock::nameKey("received");
    static const uint authResults = HeaderBlock::nameKey("authentication-results");
    for (const HeaderBlock::Field &field : block.fields()) {
        if (field.key == received && HeaderBlock::sameName(field.name, "Received")) {
            if (counting)
                break;
            continue;
        }
        if (field.key != authResults ||
            !HeaderBlock::sameName(field.name, "Authentication-Results"))
            continue;
        QByteArray unfolded;
        const AuthResultsField parsed = parseAuthenticationResults(readable(field.raw, &unfolded));
        if (parsed.authservId.isEmpty() ||
            parsed.authservId.compare(authservId, Qt::CaseInsensitive) != 0)
            break;
        counting = true;
        if (parsed.valid && out.isEmpty())
            out = parsed.results; // shared, not copied
        else if (parsed.valid)
            out += parsed.results;
    }
    return out;
}

QByteArray topmostAuthservId(const HeaderBlock &block)
{
    for (const HeaderBlock::Field &field : block.fields()) {
        if (field.name.compare("Authentication-Results", Qt::CaseInsensitive) == 0)
            return parseAuthenticationResults(HeaderBlock::unfold(field.raw)).authservId;
    }
    return {};
}
