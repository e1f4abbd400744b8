#include "text/displaytext.h"

#include <QUrl>

#include <algorithm>

namespace DisplayText {

namespace {

bool isBreakOrTab(char32_t c)
{
    return c == 0x09 || c == 0x0a || c == 0x0b || c == 0x0c || c == 0x0d || c == 0x85 ||
           c == 0x2028 || c == 0x2029;
}

// Shown as something else: controls, format characters and the line breaks.
bool isHidden(char32_t c)
{
    if (c < 0x20 || (c >= 0x7f && c <= 0x9f) || c == 0x2028 || c == 0x2029)
        return true;
    // Format characters: the bidi controls, zero-width joiners and spaces, soft hyphen, BOM.
    return QChar::category(c) == QChar::Other_Format;
}

} // namespace

QString sanitized(const QString &text, int maxLength)
{
    const qsizetype limit = std::max(0, maxLength);
    QString out;
    out.reserve(std::min(text.size(), limit) + 3);
    qsizetype i = 0;
    while (i < text.size()) {
        const QChar c = text.at(i);
        const bool pair =
            c.isHighSurrogate() && i + 1 < text.size() && text.at(i + 1).isLowSurrogate();
        const qsizetype width = pair ? 2 : 1;
        if (out.size() + width > limit)
            break;
        if (pair) {
            const char32_t code = QChar::surrogateToUcs4(c, text.at(i + 1));
            if (isHidden(code))
                out += QLatin1Char('?');
            else
                out += text.mid(i, 2);
        } else if (c.isSurrogate() || isHidden(c.unicode())) {
            out += isBreakOrTab(c.unicode()) ? QLatin1Char(' ') : QLatin1Char('?');
        } else {
            out += c;
        }
        i += width;
    }
    if (i < text.size()) {
        // Cut: the marker goes within the limit too.
        const qsizetype marker = std::min<qsizetype>(3, limit);
        out.chop(std::max<qsizetype>(0, out.size() + marker - limit));
        if (!out.isEmpty() && out.back().isHighSurrogate())
            out.chop(1);
        out += QString(marker, QLatin1Char('.'));
    }
    return out;
}

QString fromBytes(const QByteArray &bytes, int maxLength)
{
    // No character takes more than four bytes: decoding a little more than the limit shows
    // whether the text goes on, without decoding a huge input whole.
    const qsizetype enough = (qsizetype(std::max(0, maxLength)) + 1) * 4;
    return sanitized(QString::fromLocal8Bit(bytes.left(enough)), maxLength);
}

QString scrubbed(QString text, const QList<QByteArray> &secrets)
{
    const QString hidden = QString::fromLatin1(kHidden);
    for (const QByteArray &secret : secrets) {
        if (secret.isEmpty())
            continue;
        QByteArray formEncoded = QUrl::toPercentEncoding(secret, " ");
        formEncoded.replace(' ', '+');
        const QByteArray forms[] = {secret, QUrl::toPercentEncoding(secret), formEncoded,
                                    secret.toBase64(),
                                    secret.toBase64(QByteArray::OmitTrailingEquals)};
        for (const QByteArray &form : forms) {
            text.replace(QString::fromUtf8(form), hidden, Qt::CaseSensitive);
            // Lower-case percent escapes are the same text to a server.
            if (form.contains('%'))
                text.replace(QString::fromUtf8(form), hidden, Qt::CaseInsensitive);
        }
    }
    return text;
}

} // namespace DisplayText
