#include "boundedregex.h"

#define PCRE2_CODE_UNIT_WIDTH 16
#include <pcre2.h>

struct BoundedRegex::State
{
    pcre2_code *code = nullptr;
    pcre2_match_context *context = nullptr;
    pcre2_match_data *data = nullptr;
    bool jit = false;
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
}

bool BoundedRegex::isValid() const
{
    return m_state && m_state->code;
}

namespace {

// True when the text holds no surrogate: then it is valid UTF-16 and PCRE2 need not check it
// again on every match.
bool withoutSurrogates(QStringView text)
{
    for (const QChar c : text) {
        if (c.isSurrogate())
            return false;
    }
    return true;
}

} // namespace

BoundedRegex::Outcome BoundedRegex::match(QStringView text) const
{
    if (!isValid() || !m_state->context || !m_state->data)
        return Outcome::Undecided;
    const auto subject = reinterpret_cast<PCRE2_SPTR>(text.utf16());
    const auto length = PCRE2_SIZE(text.size());
    const uint32_t checked = withoutSurrogates(text) ? PCRE2_NO_UTF_CHECK : 0;
    int rc = PCRE2_ERROR_NOMATCH;
    if (m_state->jit) {
        rc = pcre2_match(m_state->code, subject, length, 0, checked, m_state->data,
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
