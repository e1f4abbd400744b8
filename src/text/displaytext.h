#pragma once

#include <QByteArray>
#include <QList>
#include <QString>

// The one way untrusted text reaches a person: server replies and header lines, stored account
// names and hosts, file names, whatever the program did not write itself. Shown on a terminal
// or in a window, such text must not move the cursor, recolour or retitle a terminal (escape
// sequences, also as C1 controls written in UTF-8: "\xc2\x9b" is CSI), reorder what follows it
// (bidi overrides and isolates), hide characters, or run to any length.
//
// The rules, one line of plain text:
//  - TAB, LF, VT, FF, CR, NEL and the Unicode line and paragraph separators become a blank;
//  - every other C0 or C1 control, DEL, every format character (bidi controls U+202A-202E,
//    U+2066-2069, U+200E/F, U+061C, zero-width characters, soft hyphen, BOM) and an unpaired
//    surrogate becomes "?";
//  - text longer than maxLength UTF-16 units (QString::size) is cut so that it ends in "..."
//    and is maxLength long at most; never inside a surrogate pair.
// Applying it twice gives the same text (short of the cut).
namespace DisplayText {

constexpr int DefaultLimit = 300;

QString sanitized(const QString &text, int maxLength = DefaultLimit);
// Bytes in the system's 8-bit encoding (UTF-8 on Linux), as servers and files hand them over.
QString fromBytes(const QByteArray &bytes, int maxLength = DefaultLimit);

// The text with every secret of the session replaced by "(hidden)": as it is, and in the forms
// a server may quote it back in (percent- or form-encoded, base64). Scrub before sanitized():
// a cut could otherwise leave the head of a secret. Empty secrets are skipped.
QString scrubbed(QString text, const QList<QByteArray> &secrets);
inline constexpr char kHidden[] = "(hidden)";

} // namespace DisplayText
