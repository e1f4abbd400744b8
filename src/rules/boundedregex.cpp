#include "boundedregex.h"

#define PCRE2_CODE_UNIT_WIDTH 16
#include <pcre2.h>

#include <cstring>

struct BoundedRegex::State
{
    pcre2_code *code = nullptr;
    pcre2_match_context *context = nullptr;
    pcre2_match_data *data = nullptr;
    bool jit = false;
    char16_t first = 0; // the ASCII unit every match begins with at offset 0, or 0
    char16_t firstOther = 0;
    ~State()
    {
        pcre2_match_data_free(data);
        pcre2_match_context_free(context);
        pcre2_code_free(code);
    }
};

BoundedRegex::BoundedRegex(const QString &pattern, bool caseInsensitive, unsigned matchLimit)
    : m_state(std::make_shared<State>())
{
    // UTF mode, as QRegularExpression compiles every pattern; each text is checked for valid
    // UTF-16 as it is matched.
    uint32_t options = PCRE2_UTF;
    if (caseInsensitive)
        options |= PCRE2_CASELESS;
    int errorCode = 0;
    PCRE2_SIZE errorOffset = 0;
    m_state->code =
        pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern.utf16()), PCRE2_SIZE(pattern.size()),
                      options, &errorCode, &errorOffset, nullptr);
    if (!m_state->code) {
        PCRE2_UCHAR buffer[256];
        const int n = pcre2_get_error_message(errorCode, buffer, 256);
        m_error = (n > 0 ? QString::fromUtf16(reinterpret_cast<const char16_t *>(buffer), n)
                         : QStringLiteral("cannot compile")) +
                  QStringLiteral(" at offset ") + QString::number(errorOffset);
        return;
    }
    m_state->context = pcre2_match_context_create(nullptr);
    pcre2_set_match_limit(m_state->context, matchLimit);
    pcre2_set_depth_limit(m_state->context, DefaultDepthLimit);
    pcre2_set_heap_limit(m_state->context, DefaultHeapLimitKiB);
    m_state->data = pcre2_match_data_create_from_pattern(m_state->code, nullptr);
    // Machine code where PCRE2 can make it: several times faster per match on short header
    // texts. Without it the interpreter answers alone.
    m_state->jit = pcre2_jit_compile(m_state->code, PCRE2_JIT_COMPLETE) == 0;
    // An anchored pattern whose matches all begin with one ASCII code unit (/^Offer.../):
    // a text that begins otherwise cannot match, and most texts are told so without PCRE2.
    uint32_t all = 0, type = 0, unit = 0;
    if (pcre2_pattern_info(m_state->code, PCRE2_INFO_ALLOPTIONS, &all) == 0 &&
        (all & PCRE2_ANCHORED) && !(all & PCRE2_MULTILINE) &&
        pcre2_pattern_info(m_state->code, PCRE2_INFO_FIRSTCODETYPE, &type) == 0 && type == 1 &&
        pcre2_pattern_info(m_state->code, PCRE2_INFO_FIRSTCODEUNIT, &unit) == 0 && unit > 0 &&
        unit < 0x80) {
        m_state->first = char16_t(unit);
        // Its other case too: a caseless pattern may report either.
        const char16_t u = m_state->first;
        m_state->firstOther = u >= 'a' && u <= 'z' ? u - 32 : (u >= 'A' && u <= 'Z' ? u + 32 : u);
    }
}

bool BoundedRegex::isValid() const
{
    return m_state && m_state->code;
}

namespace {

// True when the text holds no surrogate: then it is valid UTF-16 and PCRE2 need not check it
// again on every match. Four code units at a time: a surrogate is 0xD800 to 0xDFFF.
bool scanWithoutSurrogates(QStringView text)
{
    const char16_t *p = text.utf16();
    const char16_t *const end = p + text.size();
    constexpr quint64 ones = 0x0001000100010001ull, highs = 0x8000800080008000ull;
    for (; end - p >= 4; p += 4) {
        quint64 units;
        std::memcpy(&units, p, sizeof units);
        // A lane is zero where its unit is a surrogate.
        const quint64 x = (units & 0xF800F800F800F800ull) ^ 0xD800D800D800D800ull;
        if ((x - ones) & ~x & highs)
            return false;
    }
    for (; p < end; ++p) {
        if ((*p & 0xF800) == 0xD800)
            return false;
    }
    return true;
}

} // namespace

bool BoundedRegex::hasNoSurrogates(QStringView text)
{
    return scanWithoutSurrogates(text);
}

BoundedRegex::Outcome BoundedRegex::match(QStringView text, bool withoutSurrogates) const
{
    if (!isValid() || !m_state->context || !m_state->data)
        return Outcome::Undecided;
    const auto subject = reinterpret_cast<PCRE2_SPTR>(text.utf16());
    const auto length = PCRE2_SIZE(text.size());
    const bool valid = withoutSurrogates || scanWithoutSurrogates(text);
    if (valid && m_state->first && !text.isEmpty() && text.front().unicode() < 0x80 &&
        text.front() != m_state->first && text.front() != m_state->firstOther)
        return Outcome::NoMatch;
    const uint32_t checked = valid ? PCRE2_NO_UTF_CHECK : 0;
    int rc = PCRE2_ERROR_NOMATCH;
    if (m_state->jit) {
        // The machine code's own entry skips the checks of arguments; the text was checked.
        rc = valid ? pcre2_jit_match(m_state->code, subject, length, 0, 0, m_state->data,
                                     m_state->context)
                   : pcre2_match(m_state->code, subject, length, 0, 0, m_state->data,
                                 m_state->context);
        if (rc >= 0)
            return Outcome::Match;
        if (rc == PCRE2_ERROR_NOMATCH)
            return Outcome::NoMatch;
    }
    // The machine code counts its steps in its own way and has a stack of its own; where it
    // gave up, the interpreter's bounds decide, as they would without it.
    rc = pcre2_match(m_state->code, subject, length, 0, checked | PCRE2_NO_JIT, m_state->data,
                     m_state->context);
    if (rc >= 0)
        return Outcome::Match;
    if (rc == PCRE2_ERROR_NOMATCH)
        return Outcome::NoMatch;
    // Match, depth or heap limit, or a text that is not valid UTF-16: no answer.
    return Outcome::Undecided;
}
