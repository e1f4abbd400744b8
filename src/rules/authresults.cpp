#include "authresults.h"

namespace {

// RFC 2045 tspecials: the characters that end a token.
bool isSpecial(char c)
{
    switch (c) {
    case '(':
    case ')':
    case '<':
    case '>':
    case '@':
    case ',':
    case ';':
    case ':':
    case '\\':
    case '"':
    case '/':
    case '[':
    case ']':
    case '?':
    case '=':
        return true;
    default:
        return false;
    }
}

bool isTokenChar(char c)
{
    const auto u = uchar(c);
    return u > 32 && u < 127 && !isSpecial(c);
}

// Letters, digits and hyphens (RFC 5321 Ldh-str), as methods and results are.
bool isKeyword(QByteArrayView w)
{
    if (w.isEmpty())
        return false;
    for (const char c : w) {
        const bool ok =
            (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
        if (!ok)
            return false;
    }
    return w.back() != '-';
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
    QByteArray text; // the word, the unquoted string, or the special character
};

class Lexer
{
public:
    explicit Lexer(QByteArrayView v) : m_v(v) { advance(); }

    const Token &peek() const { return m_next; }
    Token take()
    {
        Token t = m_next;
        advance();
        return t;
    }
    bool takeSpecial(char c)
    {
        if (m_next.kind == Token::Special && m_next.text.at(0) == c) {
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
            if (c == ' ' || c == '\t' || c == '\r' || c == '\n') {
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
        m_next = Token();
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
                    m_next.text += m_v[m_p++];
                } else {
                    m_next.text += d;
                }
            }
            m_next.kind = Token::Quoted;
        } else if (isSpecial(c)) {
            m_next.kind = Token::Special;
            m_next.text = QByteArray::fromRawData(m_v.data() + m_p, 1);
            ++m_p;
        } else if (isTokenChar(c)) {
            const qsizetype b = m_p;
            while (m_p < m_v.size() && isTokenChar(m_v[m_p]))
                ++m_p;
            m_next.kind = Token::Word;
            // Words point into the value, which outlives the tokens: no copy per word.
            m_next.text = QByteArray::fromRawData(m_v.data() + b, m_p - b);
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

bool allDigits(const QByteArray &w)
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
QByteArray lowerKeyword(const QByteArray &word)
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
        if (k.size() == word.size() && qstrnicmp(k.constData(), word.constData(), k.size()) == 0)
            return k;
    }
    return QByteArray(word.constData(), word.size()).toLower();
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
                            QString::fromLatin1(name.text));
        const bool reason = first && name.text.compare("reason", Qt::CaseInsensitive) == 0;
        first = false;
        if (!reason) {
            // ptype "." property: the lexer keeps "." inside a token.
            const qsizetype dot = name.text.indexOf('.');
            if (dot <= 0 || dot == name.text.size() - 1 || !isKeyword(name.text.left(dot)))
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
    Lexer lex(value);
    const Token id = lex.take();
    if (!isValue(id)) {
        fail(&f, lex, QStringLiteral("the field does not begin with an authserv-id"));
        return f;
    }
    f.authservId = QByteArray(id.text.constData(), id.text.size());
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
    if (lex.peek().kind == Token::Word &&
        lex.peek().text.compare("none", Qt::CaseInsensitive) == 0) {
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

QList<AuthResult> trustedAuthResults(const HeaderBlock &block, QByteArrayView authservId)
{
    QList<AuthResult> out;
    if (authservId.isEmpty())
        return out;
    bool counting = false;
    static const uint received = HeaderBlock::nameKey("received");
    static const uint authResults = HeaderBlock::nameKey("authentication-results");
    for (const HeaderBlock::Field &field : block.fields()) {
        if (field.key == received && field.name.compare("Received", Qt::CaseInsensitive) == 0) {
            if (counting)
                break;
            continue;
        }
        if (field.key != authResults ||
            field.name.compare("Authentication-Results", Qt::CaseInsensitive) != 0)
            continue;
        const AuthResultsField parsed = parseAuthenticationResults(HeaderBlock::unfold(field.raw));
        if (parsed.authservId.isEmpty() ||
            parsed.authservId.compare(authservId, Qt::CaseInsensitive) != 0)
            break;
        counting = true;
        if (parsed.valid)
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
