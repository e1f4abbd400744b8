#pragma once

#include <QByteArray>

// The lines of a LIST and a UIDL answer (RFC 1939 sections 5 and 7), read the one way every
// client reads them. A line is words split at blanks; words after the second are ignored.
namespace Pop3Listing {

// The longest unique-id taken. RFC 1939 allows 70 characters; servers are seen to send longer
// ones, and the bound is there to keep a hostile answer's memory in check, not to judge the RFC.
constexpr int MaxUidLength = 512;

// "number size": the number 1 to 2^31-1 and the size 0 or more, both decimal digits only.
bool sizeLine(const QByteArray &line, int *number, qint64 *size);
// "number unique-id": the number as above, the unique-id 1 to MaxUidLength bytes.
bool uidLine(const QByteArray &line, int *number, QByteArray *uid);

} // namespace Pop3Listing
