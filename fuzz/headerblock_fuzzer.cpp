// A header block as a "TOP n 0" reply gives it, through HeaderBlock and the RFC 2047 decoding
// of its field texts: whatever the bytes, splitting and decoding end, every field's name and text
// lie inside the header and hold no line break of their own, the lookups agree with each other,
// and text without an encoded word decodes as plain UTF-8 or Latin-1.
#include "rules/headerblock.h"

#include <QString>
#include <QStringDecoder>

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

bool inside(QByteArrayView part, const QByteArray &whole)
{
    return part.isEmpty() || (part.data() >= whole.constData() &&
                              part.data() + part.size() <= whole.constData() + whole.size());
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const QByteArray header(reinterpret_cast<const char *>(data), qsizetype(size));
    const HeaderBlock block(header);
    for (const HeaderBlock::Field &field : block.fields()) {
        check(!field.name.isEmpty());
        check(inside(field.name, header) && inside(field.raw, header));
        check(!field.name.contains('\n') && !field.name.contains(':'));
        check(field.key == HeaderBlock::nameKey(field.name));
        check(block.mayHave(field.key));

        const QList<QByteArray> values = block.values(field.name);
        check(!values.isEmpty());
        check(block.first(field.name) == values.first());
        qsizetype n = 0;
        block.forEachValue(field.name, [&](QByteArrayView v) {
            check(n < values.size() && v == QByteArrayView(values[n]));
            ++n;
        });
        check(n == values.size());
        // Unfolded: the line breaks of folding are gone.
        for (const QByteArray &v : values)
            check(!v.contains('\n'));

        const QString text = decodeHeaderText(values.first());
        check(text.size() <= 4 * values.first().size() + 4);
        if (!values.first().contains("=?")) {
            QStringDecoder utf8(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
            const QString asUtf8 = utf8.decode(values.first());
            check(text == (utf8.hasError() ? QString::fromLatin1(values.first()) : asUtf8));
        }
    }
    // A character set name and bytes from the input, as an encoded word would hand them over.
    const qsizetype cut = header.indexOf('?');
    if (cut > 0) {
        QString text;
        if (decodeCharset(QByteArrayView(header).first(cut), QByteArrayView(header).sliced(cut + 1),
                          &text))
            check(text.size() <= 4 * (header.size() - cut));
    }
    return 0;
}
