#pragma once

#include <QByteArray>

// The mailbox the whole-clean benchmarks run against: message i as a relay would deliver it
// (three Received hops, ten body lines), from a bulk sender when spam; and the yardstick's
// verdict on a header of it, which agrees with the benchmarks' Spamers.txt.
namespace BenchMailbox {

QByteArray message(int i, bool spam);
bool headerIsSpam(const QByteArray &header);

} // namespace BenchMailbox
