// An Authentication-Results field (RFC 8601) as any message may carry it: parsing ends, a field
// is whole or nothing (an invalid one gives no result and says why), results are in lower case
// and never empty, and the trusted results of a header block are only those of fields with the
// provider's own id.
#include "rules/authresults.h"
#include "rules/headerblock.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>

namespace {

// The failed condition's line on stderr, then the crash libFuzzer keeps the input of.
void checkAt(bool condition, int line)
{
    if (!condition) {
        std::fprintf(stderr, "check failed at line %d\n", line);
        std::abort();
    }
}
#define check(condition) checkAt((condition), __LINE__)

bool lowerCase(const QByteArray &text)
{
    for (char c : text)
        if (c >= 'A' && c <= 'Z')
            return false;
    return true;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const QByteArray value(reinterpret_cast<const char *>(data), qsizetype(size));
    const AuthResultsField field = parseAuthenticationResults(value);
    if (!field.valid) {
        check(field.results.isEmpty());
        check(!field.error.isEmpty());
    } else {
        // The id may be an empty quoted string (""): valid by the grammar, and it names no
        // provider, so nothing of it is ever trusted (checked below).
        for (const AuthResult &r : field.results) {
            check(!r.method.isEmpty() && !r.result.isEmpty());
            check(lowerCase(r.method) && lowerCase(r.result));
            check(r.result != "hardfail");
        }
    }
    // The same bytes as a header block: what counts for an id is what its fields say.
    const HeaderBlock block(value);
    const QByteArray id = topmostAuthservId(block);
    const QList<AuthResult> trusted = trustedAuthResults(block, id);
    if (id.isEmpty())
        check(trusted.isEmpty());
    QList<AuthResult> stated;
    for (const QByteArray &v : block.values("Authentication-Results")) {
        const AuthResultsField f = parseAuthenticationResults(v);
        if (f.valid && f.authservId.compare(id, Qt::CaseInsensitive) == 0)
            stated += f.results;
    }
    for (const AuthResult &r : trusted)
        check(stated.contains(r));
    check(trustedAuthResults(block, QByteArrayView()).isEmpty());
    return 0;
}
