/*
 * Takes the password from one of two places: a named file wins, and the environment is then not
 * consulted, even when the file's first line is empty.
 */
#include "typedpassword.h"

#include <QFile>
#include <QProcessEnvironment>

bool typedPassword(const QString &passwordFile, QString *password, QString *error)
{
    if (!passwordFile.isEmpty()) {
        QFile file(passwordFile);
        if (!file.open(QIODevice::ReadOnly)) {
            *error = QStringLiteral("cannot read the password file: ") + file.errorString();
            return false;
        }
        // At most 4096 bytes are read; "abc" with CR LF gives "abc", while spaces stay part of the
        // password.
        QByteArray line = file.read(4096);
        const qsizetype end = line.indexOf('\n');
        if (end >= 0)
            line.truncate(end);
        if (line.endsWith('\r'))
            line.chop(1);
        *password = QString::fromLocal8Bit(line);
    } else {
        *password =
            QProcessEnvironment::systemEnvironment().value(QStringLiteral("QUELLMAIL_PASSWORD"));
    }
    if (password->isEmpty()) {
        *error = QStringLiteral("no password: use --password-file FILE or set QUELLMAIL_PASSWORD");
        return false;
    }
    return true;
}
