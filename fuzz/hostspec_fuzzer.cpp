// The Host text a user types (or a stored account holds) through HostSpec::parse: whatever the
// bytes, parsing ends, and what it accepts is a usable server that parses again to the same
// thing; what it refuses it names without a control character.
#include "pop3/pop3types.h"

#include <QString>

#include <cstdint>
#include <cstdlib>

namespace {

void check(bool condition)
{
    if (!condition)
        std::abort();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const QString text = QString::fromUtf8(reinterpret_cast<const char *>(data), qsizetype(size));
    HostSpec spec;
    QString error;
    if (!HostSpec::parse(text, &spec, &error)) {
        check(!error.isEmpty() && error.size() < 1000);
        for (QChar c : error)
            check(c.unicode() >= 0x20 && (c.unicode() < 0x7f || c.unicode() > 0x9f));
        return 0;
    }
    check(!spec.host.isEmpty() && spec.port != 0);
    for (QChar c : spec.host)
        check(c.unicode() >= 0x20 && c != QLatin1Char('/') && c != QLatin1Char('[') &&
              c != QLatin1Char(']'));
    // The canonical form of what was accepted parses to the same server.
    const bool v6 = spec.host.contains(QLatin1Char(':'));
    const QString canonical =
        (spec.security == HostSpec::Security::ImplicitTls ? QStringLiteral("pop3s://")
                                                          : QString()) +
        (v6 ? QLatin1Char('[') + spec.host + QLatin1Char(']') : spec.host) + QLatin1Char(':') +
        QString::number(spec.port);
    HostSpec again;
    check(HostSpec::parse(canonical, &again, &error));
    check(again.host == spec.host && again.port == spec.port && again.security == spec.security);
    check(again.key() == spec.key());
    return 0;
}
