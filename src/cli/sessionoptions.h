#pragma once

#include "pop3/pop3types.h"

#include <QCommandLineOption>
#include <QList>
#include <QTextStream>

class QCommandLineParser;

// The TLS options of every command that opens a session: --ca-file FILE, --trust-fingerprint
// SHA256 and --require-tls. A certificate trusted in the window (stored pin) applies as well;
// --trust-fingerprint replaces it for this run.
QList<QCommandLineOption> tlsOptions();
// Adds the options to *trust; false with *error on an unreadable CA file or a fingerprint that
// is not 64 hexadecimal digits (colons between the pairs allowed).
bool applyTlsOptions(const QCommandLineParser &parser, TlsTrust *trust, QString *error);

// The lines after a failed connection: the program's message, the server's text, and for a
// certificate that did not verify, its SHA-256 and how to trust it.
void reportConnectFailure(QTextStream &err, const Pop3Error &error, const QString &indent);
