/*
 * Keeps per-token spam and wanted counts in an open-addressed hash table, and turns a message's
 * tokens into a score between 0 and 1. Learning looks the fingerprint up first, then moves the
 * message total and the token counts together, so totals and counts stay in step. Scoring reads
 * both: it weighs the tokens, keeps the strongest per tag and overall, and combines them by
 * chi-square. Saving writes the live counts and the learned fingerprints as one checksummed block;
 * loading checks that block fully before it replaces the model.
 */
#include "learnedmodel.h"

#include <QtEndian>

#include <algorithm>
#include <cmath>

namespace {

quint64 slotKey(quint64 token)
{
    // A hash of 0 therefore shares its counts with a hash of 1.
    return token == 0 ? 1 : token;
}

// The probability that a chi-square variable with v degrees of freedom (v even) exceeds x2.
double chi2Q(double x2, int v)
{
    const double m = x2 / 2.0;
    // For even v the tail is a finite sum, exp(-m) * (1 + m + m^2/2! + ...) with v/2 terms, each
    // made from the one before. With x2 = 2 and v = 4, m is 1 and the sum is 0.368 + 0.368 =
    // 0.736.
    double term = std::exp(-m);
    double sum = term;
    for (int i = 1; i < v / 2; ++i) {
        term *= m / i;
        sum += term;
    }
    // Rounding can carry the sum slightly past 1, which is no probability.
    return std::min(sum, 1.0);
}

// Tags whose strongest few are picked in one pass; more per tag are picked by sorting.
constexpr int maxPerTag = 4;

constexpr char magic[4] = {'Q', 'L', 'R', 'N'};
constexpr quint32 formatVersion = 1;
// Magic, version, spam messages, wanted messages, number of tokens, number of learned messages: 32
// bytes. A model of 2 tokens and 1 learned message saves as 32 + 2 * 16 + 9 + 8 = 81 bytes.
constexpr qsizetype headerBytes = 4 + 4 + 4 + 4 + 8 + 8;
constexpr qsizetype tokenBytes = 8 + 4 + 4;
constexpr qsizetype learnedBytes = 8 + 1;

quint64 checksum(const char *data, qsizetype size)
{
    // FNV-1a. The cast to uchar keeps bytes above 127 from being sign-extended, which would make
    // the sum differ between platforms.
    quint64 h = 14695981039346656037ull;
    for (qsizetype i = 0; i < size; ++i)
        h = (h ^ uchar(data[i])) * 1099511628211ull;
    return h;
}

template <typename T> void put(QByteArray &out, T v)
{
    char b[sizeof(T)];
    qToLittleEndian(v, b);
    out.append(b, sizeof(T));
}

template <typename T> T get(const char *p)
{
    // Reads from an unaligned address too, which the 9-byte learned records need.
    return qFromLittleEndian<T>(p);
}

} // namespace

LearnedModel::Counts *LearnedModel::find(quint64 token)
{
    // as_const selects the const overload; without it this would call itself forever.
    return const_cast<Counts *>(std::as_const(*this).find(token));
}

const LearnedModel::Counts *LearnedModel::find(quint64 token) const
{
    // An empty table has no slots to probe, and its mask would wrap to the largest value.
    if (m_slots.empty())
        return nullptr;
    const quint64 key = slotKey(token);
    const std::size_t mask = m_slots.size() - 1;
    // The walk ends because insert() keeps at least half the slots free, so a free one is always
    // reached.
    for (std::size_t i = slotIndex(key);; i = (i + 1) & mask) {
        const Slot &s = m_slots[i];
        if (s.key == key)
            return &s.counts;
        if (s.key == 0)
            return nullptr;
    }
}

void LearnedModel::prefetch(quint64 token) const
{
#if defined(__GNUC__)
    if (!m_slots.empty())
        __builtin_prefetch(&m_slots[slotIndex(slotKey(token))]);
#else
    Q_UNUSED(token);
#endif
}

// Doubles the table and places the keys anew, since a key's first slot depends on the size. Tokens
// whose counts fell to zero are dropped here; clearing them in place would leave a hole that cuts
// off keys probed past it. Pointers and references to counts are invalid afterwards.
void LearnedModel::grow()
{
    std::vector<Slot> old;
    old.swap(m_slots);
    m_slots.assign(old.empty() ? 1024 : old.size() * 2, Slot{});
    m_used = 0;
    for (const Slot &s : old) {
        if (s.key != 0 && (s.counts.spam || s.counts.ham))
            insert(s.key) = s.counts;
    }
}

LearnedModel::Counts &LearnedModel::insert(quint64 token)
{
    // Grows before probing, as growth moves the slots. In a table of 1024 the 512th key still
    // fits; the next call gives 513 * 2 = 1026 and doubles it, even if its token is already
    // stored.
    if (std::size_t(m_used + 1) * 2 > m_slots.size())
        grow();
    const quint64 key = slotKey(token);
    const std::size_t mask = m_slots.size() - 1;
    for (std::size_t i = slotIndex(key);; i = (i + 1) & mask) {
        Slot &s = m_slots[i];
        if (s.key == key)
            return s.counts;
        if (s.key == 0) {
            s.key = key;
            ++m_used;
            return s.counts;
        }
    }
}

void LearnedModel::add(const std::vector<quint64> &tokens, bool spam, int delta)
{
    quint32 &messages = spam ? m_spam : m_ham;
    messages = delta > 0 ? messages + 1 : (messages > 0 ? messages - 1 : 0);
    for (const quint64 t : tokens) {
        // Taking back uses find(), so a token that was never stored does not gain an empty slot.
        // Counts stop at 0 rather than wrap around.
        Counts *c = delta > 0 ? &insert(t) : find(t);
        if (!c)
            continue;
        quint32 &n = spam ? c->spam : c->ham;
        n = delta > 0 ? n + 1 : (n > 0 ? n - 1 : 0);
    }
}

bool LearnedModel::learn(quint64 fingerprint, const std::vector<quint64> &tokens, bool spam)
{
    const auto it = m_learned.find(fingerprint);
    if (it != m_learned.end()) {
        if (it->second == spam)
            return false;
        // The model keeps no tokens per message, so the caller must pass the same ones as when it
        // was learned; others would leave stale counts behind. With 3 spam and 5 wanted messages,
        // turning one from spam to wanted gives 2 and 6.
        add(tokens, it->second, -1);
        it->second = spam;
    } else {
        m_learned.emplace(fingerprint, spam);
    }
    add(tokens, spam, +1);
    return true;
}

bool LearnedModel::unlearn(quint64 fingerprint, const std::vector<quint64> &tokens)
{
    const auto it = m_learned.find(fingerprint);
    if (it == m_learned.end())
        return false;
    // Needs the stored kind, so it comes before the erase.
    add(tokens, it->second, -1);
    m_learned.erase(it);
    return true;
}

int LearnedModel::learnedAs(quint64 fingerprint) const
{
    const auto it = m_learned.find(fingerprint);
    return it == m_learned.end() ? -1 : (it->second ? 1 : 0);
}

LearnedModel::Counts LearnedModel::counts(quint64 token) const
{
    const Counts *c = find(token);
    return c ? *c : Counts{};
}

qsizetype LearnedModel::tokenCount() const
{
    qsizetype n = 0;
    // m_used would be too high: it includes tokens whose counts were taken back to zero.
    for (const Slot &s : m_slots)
        n += s.key != 0 && (s.counts.spam || s.counts.ham);
    return n;
}

double LearnedModel::score(const std::vector<quint64> &tokens,
                           std::vector<Evidence> *evidence) const
{
    // Without both kinds there is nothing to compare, and a scale below would divide by zero.
    if (m_spam == 0 || m_ham == 0)
        return 0.5;
    const Parameters &p = m_parameters;
    const double spamScale = 1.0 / m_spam, hamScale = 1.0 / m_ham;
    // In place for a usual message's tokens.
    // Trivial, so the arrays in place cost nothing to set up.
    struct Weighed
    {
        quint64 hash;
        double probability;
    };
    Weighed local[512];
    std::vector<Weighed> more;
    qsizetype count = 0, known = 0;
    // The table is larger than the caches: each token's slot is asked for a few tokens ahead,
    // so its memory is on the way while the ones before it are looked at.
    constexpr std::size_t ahead = 8;
    for (std::size_t i = 0; i < tokens.size(); ++i) {
        if (i + ahead < tokens.size())
            prefetch(tokens[i + ahead]);
        const quint64 t = tokens[i];
        const Counts *c = find(t);
        if (!c || (c->spam == 0 && c->ham == 0))
            continue;
        ++known;
        // Shares of messages, not raw counts, so a larger pile of wanted mail does not tilt the
        // result. With 10 spam and 40 wanted messages, a token seen in 4 of each has ps 0.4, ph
        // 0.1 and pw 0.8; the default prior pulls that to (0.1575 + 6.4) / 8.35 = 0.785.
        const double ps = c->spam * spamScale, ph = c->ham * hamScale;
        const double pw = ps / (ps + ph);
        const double n = double(c->spam) + double(c->ham);
        const double f = (p.strength * p.prior + n * pw) / (p.strength + n);
        if (std::fabs(f - 0.5) < p.minDeviation)
            continue;
        const Weighed e{t, f};
        if (count < qsizetype(std::size(local)))
            local[count] = e;
        else
            more.push_back(e);
        ++count;
    }
    if (count == 0) {
        if (evidence)
            evidence->clear();
        return 0.5;
    }
    Weighed *used = local;
    if (!more.empty()) {
        // Overflow starts only once the local array is full, so the whole array is copied.
        more.insert(more.begin(), local, local + std::size(local));
        used = more.data();
    }
    // Strength is the distance from 0.5 on either side: 0.1 is stronger than 0.8. The parameters
    // are auto so that it sorts Evidence as well.
    auto stronger = [](const auto &a, const auto &b) {
        return std::fabs(a.probability - 0.5) > std::fabs(b.probability - 0.5);
    };
    qsizetype n = count;
    // A perTag of 0 or less skips both branches and sets no limit per tag.
    if (p.perTag > 0 && p.perTag <= maxPerTag) {
        // The strongest perTag of each tag, in one pass: each tag's best so far, strongest first.
        Weighed best[256][maxPerTag];
        // best starts uninitialised; kept says how many entries of each tag are valid.
        quint8 kept[256] = {};
        quint8 tags[256];
        int tagCount = 0;
        const int k = p.perTag;
        for (qsizetype i = 0; i < n; ++i) {
            const Weighed e = used[i];
            const quint8 tag = quint8(e.hash >> 56);
            Weighed *b = best[tag];
            int m = kept[tag];
            if (m == 0)
                tags[tagCount++] = tag;
            // A full tag gives up its weakest entry to a stronger token. With k = 2 and 0.95, 0.80
            // held, 0.10 replaces 0.80 and stays second.
            if (m == k) {
                if (!stronger(e, b[k - 1]))
                    continue;
                --m;
            } else {
                ++kept[tag];
            }
            while (m > 0 && stronger(e, b[m - 1])) {
                b[m] = b[m - 1];
                --m;
            }
            b[m] = e;
        }
        n = 0;
        for (int t = 0; t < tagCount; ++t) {
            for (int j = 0; j < kept[tags[t]]; ++j)
                used[n++] = best[tags[t]][j];
        }
    } else if (p.perTag > 0) {
        std::sort(used, used + n, stronger);
        quint8 seen[256] = {};
        qsizetype kept = 0;
        for (qsizetype i = 0; i < n; ++i) {
            quint8 &k = seen[used[i].hash >> 56];
            if (k < p.perTag) {
                ++k;
                used[kept++] = used[i];
            }
        }
        n = kept;
    }
    if (n > p.maxTokens) {
        // Partitions without a full sort; the combination below does not need an order.
        std::nth_element(used, used + p.maxTokens, used + n, stronger);
        n = p.maxTokens;
    }
    // The sums of logarithms as products, their exponents taken out before they underflow:
    // two logarithms per message instead of two per token.
    double productHam = 1, productSpam = 1;
    int exponentHam = 0, exponentSpam = 0;
    for (qsizetype i = 0; i < n; ++i) {
        // With strength 0 a token seen only in spam has f = 1, and the factor 1 - f would be 0,
        // with no finite logarithm.
        const double f = std::clamp(used[i].probability, 1e-9, 1 - 1e-9);
        productHam *= f;
        productSpam *= 1.0 - f;
        // A factor is at least about 1e-9, so the product is still near 1e-209 or more here, well
        // inside a double's range. frexp splits 1e-201 into 0.612 and exponent -667.
        if (productHam < 1e-200) {
            int e;
            productHam = std::frexp(productHam, &e);
            exponentHam += e;
        }
        if (productSpam < 1e-200) {
            int e;
            productSpam = std::frexp(productSpam, &e);
            exponentSpam += e;
        }
    }
    const double lnHam = std::log(productHam) + exponentHam * M_LN2;
    const double lnSpam = std::log(productSpam) + exponentSpam * M_LN2;
    const int v = int(2 * n);
    // Likely spam makes 1 - f small, so lnSpam is far below zero and s nears 1; h does the same
    // for wanted mail. Two tokens at 0.9 give s = 0.944, h = 0.019 and a combined 0.962. Strong
    // evidence on both sides cancels towards 0.5.
    const double s = 1.0 - chi2Q(-2.0 * lnSpam, v);
    const double h = 1.0 - chi2Q(-2.0 * lnHam, v);
    if (evidence) {
        evidence->clear();
        for (qsizetype i = 0; i < n; ++i)
            evidence->push_back({used[i].hash, used[i].probability});
        std::sort(evidence->begin(), evidence->end(), stronger);
    }
    const double combined = (s - h + 1.0) / 2.0;
    // known includes the neutral tokens left out above. Of 20 tokens at the default share, 12
    // known are capped and 13 are not.
    if (double(known) < p.minKnown * double(tokens.size()))
        return std::min(combined, 0.98);
    return combined;
}

QByteArray LearnedModel::save() const
{
    std::vector<std::pair<quint64, Counts>> tokens;
    tokens.reserve(std::size_t(m_used));
    for (const Slot &s : m_slots) {
        if (s.key != 0 && (s.counts.spam || s.counts.ham))
            tokens.emplace_back(s.key, s.counts);
    }
    // Slot order depends on table size and insertion history; sorting gives equal models equal
    // bytes.
    std::sort(tokens.begin(), tokens.end(),
              [](const auto &a, const auto &b) { return a.first < b.first; });
    std::vector<std::pair<quint64, bool>> learned(m_learned.begin(), m_learned.end());
    std::sort(learned.begin(), learned.end());

    QByteArray out;
    out.reserve(headerBytes + qsizetype(tokens.size()) * tokenBytes +
                qsizetype(learned.size()) * learnedBytes + 8);
    out.append(magic, 4);
    put<quint32>(out, formatVersion);
    put<quint32>(out, m_spam);
    put<quint32>(out, m_ham);
    put<quint64>(out, tokens.size());
    put<quint64>(out, learned.size());
    for (const auto &[key, c] : tokens) {
        put<quint64>(out, key);
        put<quint32>(out, c.spam);
        put<quint32>(out, c.ham);
    }
    for (const auto &[fingerprint, spam] : learned) {
        put<quint64>(out, fingerprint);
        out.append(char(spam ? 1 : 0));
    }
    // Computed before it is appended, so it covers all the bytes ahead of it.
    put<quint64>(out, checksum(out.constData(), out.size()));
    return out;
}

bool LearnedModel::load(const QByteArray &bytes, QString *error)
{
    auto fail = [error](const char *why) {
        if (error)
            *error = QString::fromLatin1(why);
        return false;
    };
    if (bytes.size() < headerBytes + 8 || !bytes.startsWith(QByteArrayView(magic, 4)))
        return fail("not a learned-score file");
    const char *p = bytes.constData();
    if (get<quint32>(p + 4) != formatVersion)
        return fail("a learned-score file of another version");
    const quint64 tokens = get<quint64>(p + 16), learned = get<quint64>(p + 24);
    const quint64 room = quint64(bytes.size() - headerBytes - 8);
    // The divisions come first, so a damaged count cannot overflow the products. The sizes must
    // then match exactly: 2 tokens and 1 message need a room of 41.
    if (tokens > room / tokenBytes || learned > room / learnedBytes ||
        tokens * tokenBytes + learned * learnedBytes != room)
        return fail("the file is cut short or damaged");
    if (get<quint64>(p + bytes.size() - 8) != checksum(p, bytes.size() - 8))
        return fail("the file is damaged (its checksum does not match)");

    // Filled apart and moved in at the end. The parameters are not in the file, so the current
    // ones carry over.
    LearnedModel m(m_parameters);
    m.m_spam = get<quint32>(p + 8);
    m.m_ham = get<quint32>(p + 12);
    std::size_t size = 1024;
    // Large enough that insert() never grows while loading: 1000 tokens need 2002 slots and get
    // 2048.
    while (size < tokens * 2 + 2)
        size *= 2;
    m.m_slots.assign(size, Slot{});
    const char *t = p + headerBytes;
    for (quint64 i = 0; i < tokens; ++i, t += tokenBytes) {
        Counts &c = m.insert(get<quint64>(t));
        c.spam = get<quint32>(t + 8);
        c.ham = get<quint32>(t + 12);
    }
    m.m_learned.reserve(learned);
    for (quint64 i = 0; i < learned; ++i, t += learnedBytes)
        m.m_learned.emplace(get<quint64>(t), t[8] != 0);
    *this = std::move(m);
    return true;
}
