#include "mailsource.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

namespace MailSource {

namespace {

// The end of the header block from start: the first empty line (LF or CR LF), or the end.
qsizetype headerEnd(QByteArrayView text, qsizetype start)
{
    qsizetype i = start;
    while (i < text.size()) {
        if (text[i] == '\n')
            return i; // an empty first line: no fields
        if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n')
            return i;
        const qsizetype nl = text.indexOf('\n', i);
        if (nl < 0)
            return text.size();
        i = nl + 1;
    }
    return text.size();
}

// A message or an mbox starts with a "From " line or a header field ("Name:", the name of
// letters, digits and hyphens); anything else (a note, an index, JSON) is not mail.
bool looksLikeMail(QByteArrayView text)
{
    if (text.startsWith("From "))
        return true;
    qsizetype i = 0;
    while (i < text.size() && (QChar::isLetterOrNumber(uchar(text[i])) || text[i] == '-') &&
           uchar(text[i]) < 0x80)
        ++i;
    return i > 0 && i < text.size() && text[i] == ':';
}

bool readFile(const QString &path, QList<Header> *out, QString *error, bool skipOther)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        *error = path + QStringLiteral(": ") + file.errorString();
        return false;
    }
    const QByteArray text = file.readAll();
    if (file.error() != QFileDevice::NoError) {
        *error = path + QStringLiteral(": ") + file.errorString();
        return false;
    }
    if (!looksLikeMail(text)) {
        if (skipOther)
            return true;
        *error = path + QStringLiteral(": not a message or an mbox file");
        return false;
    }
    if (!text.startsWith("From ")) {
        out->append({path, headerOf(text)});
        return true;
    }
    // An mbox: every message starts with a "From " line at the start of a line.
    qsizetype at = 0;
    int number = 0;
    const qsizetype first = out->size();
    while (at >= 0 && at < text.size()) {
        qsizetype next = text.indexOf("\nFrom ", at);
        const QByteArrayView message(text.constData() + at,
                                     (next < 0 ? text.size() : next + 1) - at);
        out->append({path + QLatin1Char('#') + QString::number(++number), headerOf(message)});
        at = next < 0 ? -1 : next + 1;
    }
    if (number == 1)
        (*out)[first].where = path; // a single message kept with its "From " line
    return true;
}

} // namespace

QByteArray headerOf(QByteArrayView message)
{
    qsizetype start = 0;
    if (message.startsWith("From ")) {
        const qsizetype nl = message.indexOf('\n');
        start = nl < 0 ? message.size() : nl + 1;
    }
    const qsizetype end = headerEnd(message, start);
    QByteArray header = message.sliced(start, end - start).toByteArray();
    if (!header.isEmpty() && !header.endsWith('\n'))
        header += '\n';
    return header;
}

bool read(const QString &path, QList<Header> *out, QString *error)
{
    const QFileInfo info(path);
    if (!info.exists()) {
        *error = path + QStringLiteral(": no such file or folder");
        return false;
    }
    if (!info.isDir())
        return readFile(path, out, error, false);
    const QDir dir(path);
    QStringList files;
    if (dir.exists(QStringLiteral("cur")) || dir.exists(QStringLiteral("new"))) {
        for (const char *sub : {"cur", "new"}) {
            const QDir d(dir.filePath(QLatin1String(sub)));
            for (const QString &name : d.entryList(QDir::Files, QDir::Name))
                files << d.filePath(name);
        }
    } else {
        for (const QString &name : dir.entryList(QDir::Files, QDir::Name))
            files << dir.filePath(name);
    }
    for (const QString &f : files) {
        if (!readFile(f, out, error, true))
            return false;
    }
    return true;
}

} // namespace MailSource
