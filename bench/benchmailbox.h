#pragma once

#include <QByteArray>

// The mailbox the whole-clean benchmarks run against: message i as a relay would deliver it,
// from a bulk sender when spam; and the yardstick's verdict on a header of it, which agrees
// with the benchmarks' Spamers.txt.
namespace BenchMailbox {

// What varies between the benchmarks' mailboxes; the defaults are scalebench's and
// loginbench's. The bytes of each shape stay fixed so figures compare across builds.
struct Shape
{
    int hops = 3;                 // Received lines
    QByteArray relayId = "Q";     // before the number in each Received line's id
    bool mimeVersion = false;     // a MIME-Version line before Content-Type
    int bodyLines = 10;           // body lines
    QByteArray bodyLineEnd = "."; // what ends each body line's text
};

QByteArray message(int i, bool spam, const Shape &shape = {});
bool headerIsSpam(const QByteArray &header);

} // namespace BenchMailbox
