#include "headermatch.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <vector>

#if defined(__GLIBC__)
#include <malloc.h>
#endif

MatchResult matchHeader(const QByteArray &header, const QList<QByteArray> &entries)
{
    const QByteArray *matched = nullptr;
    for (const QByteArray &entry : entries) {
        if (entry.contains('*')) {
            const QByteArray pattern = entry.mid(1);
            if (!pattern.isEmpty() && header.contains(pattern))
                return {MatchOutcome::Exempt, {}};
            continue;
        }
        if (!entry.isEmpty() && header.contains(entry))
            matched = &entry;
    }
    if (matched)
        return {MatchOutcome::Spam, *matched};
    return {};
}

// Aho-Corasick over all patterns at once, laid out for lists of a million entries: a few bytes
// per state, no pointers. Each state carries, folded in along its failure chain, whether an
// exemption pattern ends here and the highest list index of a blocking pattern that ends here,
// so a scan is one step per header byte: no chain walking for outputs, and the first exemption
// seen ends the scan.
struct HeaderMatcher::Automaton
{
    static constexpr std::int32_t NoBlock = -1;
    static constexpr std::int32_t Exempt = -2;
    // Transition targets carry this bit when the target state has an output, so a scan looks
    // the output up only there.
    static constexpr std::uint32_t HasOutput = 0x80000000u;
    static constexpr std::uint32_t StateMask = 0x7fffffffu;

    // States are numbered breadth first with the children of a state consecutive and sorted by
    // byte, so a state's children are the ids [first, end) and label[t] is the byte leading
    // into t. First and end come from a block per BlockStates states: the first child of the
    // block's first state, and for each state where its children end, relative to that. The
    // block also holds the states' failure links, so what one step reads of a state is in one
    // cache line.
    static constexpr std::uint32_t BlockStates = 10;
    struct alignas(64) Block
    {
        std::uint32_t base = 0;
        std::uint16_t end[BlockStates] = {};
        std::uint32_t fail[BlockStates] = {}; // top bit: HasOutput for the state itself
    };
    static_assert(sizeof(Block) == 64, "a block fills one cache line");
    std::vector<Block> blocks;
    std::vector<std::uint8_t> label;
    // The folded outputs of the states that have one, by state; bucket b of 1024 states starts
    // at outputStart[b].
    std::vector<std::uint32_t> outputState;
    std::vector<std::int32_t> outputValue;
    std::vector<std::uint32_t> outputStart;
    // The shallowest states (where a scan spends nearly all its time) also get a full row of
    // resolved transitions over byte classes, so a step from them is one table load.
    std::vector<std::uint32_t> dense; // denseCount rows of classCount entries, tagged
    std::uint16_t byteClass[256];
    std::uint32_t classCount = 1;
    std::uint32_t denseCount = 0;
    std::uint32_t stateCount = 1;
    // What a blocking output names: an index into entries, or for a matcher built from a
    // list's text, the offset of the entry's line in text.
    QList<QByteArray> entries;
    QByteArray text;
    bool fromText = false;
    qsizetype maxPattern = 0;
    bool empty = true;

    std::uint32_t failOf(std::uint32_t s) const
    {
        return blocks[s / BlockStates].fail[s % BlockStates] & StateMask;
    }
    // A state's own output flag rides in the top bit of its failure link: the block a step
    // reads anyway.
    bool hasOutput(std::uint32_t s) const
    {
        return blocks[s / BlockStates].fail[s % BlockStates] & HasOutput;
    }
    std::uint32_t tagged(std::uint32_t t) const { return hasOutput(t) ? (t | HasOutput) : t; }

    std::int32_t output(std::uint32_t s) const
    {
        const std::uint32_t *b = outputState.data() + outputStart[s >> 10];
        const std::uint32_t *e = outputState.data() + outputStart[(s >> 10) + 1];
        return outputValue[std::size_t(std::lower_bound(b, e, s) - outputState.data())];
    }

    // The child of s by c, or 0.
    std::uint32_t child(std::uint32_t s, std::uint8_t c) const
    {
        const Block &block = blocks[s / BlockStates];
        const std::uint32_t i = s % BlockStates;
        const std::uint32_t b = block.base + (i ? block.end[i - 1] : 0u);
        const std::uint32_t e = block.base + block.end[i];
        const std::uint8_t *bytes = label.data();
        if (e - b <= 8) {
            for (std::uint32_t k = b; k < e; ++k) {
                if (bytes[k] == c)
                    return k;
            }
            return 0;
        }
        const std::uint8_t *it = std::lower_bound(bytes + b, bytes + e, c);
        if (it != bytes + e && *it == c)
            return std::uint32_t(it - bytes);
        return 0;
    }

    // The next state, tagged.
    std::uint32_t step(std::uint32_t s, std::uint8_t c) const
    {
        while (s >= denseCount) {
            if (const std::uint32_t t = child(s, c))
                return tagged(t);
            s = failOf(s);
        }
        return dense[std::size_t(s) * classCount + byteClass[c]];
    }

    QByteArray entryAt(std::int32_t value) const
    {
        if (!fromText)
            return entries.at(value);
        const char *begin = text.constData() + value;
        const char *end = text.constData() + text.size();
        const char *p = begin;
        while (p != end && *p != '\r' && *p != '\n')
            ++p;
        return QByteArray(begin, p - begin);
    }

    Automaton(const QList<QByteArray> &list, std::size_t denseBudget);
    Automaton(const QByteArray &lines, std::size_t denseBudget);

private:
    struct Pattern
    {
        std::uint64_t key; // the first eight bytes, big-endian, zero-padded: orders most pairs
        const char *bytes;
        std::uint32_t size;
        std::int32_t index; // Exempt for an exemption
    };
    static void addPattern(std::vector<Pattern> &patterns, const char *entry, qsizetype entrySize,
                           std::int32_t index);
    void build(std::vector<Pattern> patterns, std::size_t denseBudget);
};

namespace {

// Gives a vector's memory back (assigning {} keeps the capacity).
template <typename T> void release(std::vector<T> &v)
{
    std::vector<T>().swap(v);
}

// Returns freed memory to the system. The building's temporaries are larger than glibc's
// threshold for its own heap, which it then raises, so later temporaries stay in the heap after
// being freed.
inline void giveBack()
{
#if defined(__GLIBC__)
    malloc_trim(0);
#endif
}

// A hint to start loading memory that is needed soon.
inline void prefetch(const void *p)
{
#if defined(__GNUC__) || defined(__clang__)
    __builtin_prefetch(p);
#else
    (void)p;
#endif
}

} // namespace

void HeaderMatcher::Automaton::addPattern(std::vector<Pattern> &patterns, const char *entry,
                                          qsizetype entrySize, std::int32_t index)
{
    const bool isExemption = std::memchr(entry, '*', std::size_t(entrySize)) != nullptr;
    const qsizetype skip = isExemption ? 1 : 0;
    if (entrySize <= skip)
        return;
    const char *bytes = entry + skip;
    const auto size = std::uint32_t(entrySize - skip);
    std::uint64_t key = 0;
    for (std::uint32_t k = 0; k < 8; ++k)
        key = (key << 8) | (k < size ? std::uint8_t(bytes[k]) : 0u);
    patterns.push_back({key, bytes, size, isExemption ? Exempt : index});
}

HeaderMatcher::Automaton::Automaton(const QList<QByteArray> &list, std::size_t denseBudget)
    : entries(list)
{
    std::vector<Pattern> patterns;
    patterns.reserve(std::size_t(list.size()));
    for (int index = 0; index < list.size(); ++index)
        addPattern(patterns, list.at(index).constData(), list.at(index).size(), index);
    build(std::move(patterns), denseBudget);
}

HeaderMatcher::Automaton::Automaton(const QByteArray &lines, std::size_t denseBudget)
    : text(lines), fromText(true)
{
    // A line's offset orders the entries as their index does, and names the entry without a
    // table beside the text.
    std::vector<Pattern> patterns;
    const char *data = text.constData();
    const qsizetype n = text.size();
    patterns.reserve(std::size_t(n / 16));
    qsizetype start = 0;
    for (qsizetype i = 0; i <= n; ++i) {
        if (i < n && data[i] != '\r' && data[i] != '\n')
            continue;
        if (i < n || start < n)
            addPattern(patterns, data + start, i - start, std::int32_t(start));
        if (i < n && data[i] == '\r' && i + 1 < n && data[i + 1] == '\n')
            ++i;
        start = i + 1;
    }
    build(std::move(patterns), denseBudget);
}

void HeaderMatcher::Automaton::build(std::vector<Pattern> patterns, std::size_t denseBudget)
{
    // The patterns in byte order: the states of each depth are then the distinct prefixes of
    // that length in the order the patterns come, which is breadth-first order with children
    // sorted. The trie is built one depth at a time without any per-state links.
    std::size_t totalBytes = 0;
    for (const Pattern &p : patterns) {
        totalBytes += p.size;
        maxPattern = std::max(maxPattern, qsizetype(p.size));
    }
    empty = patterns.empty();
    auto byteLess = [](const Pattern &a, const Pattern &b) {
        if (a.key != b.key)
            return a.key < b.key;
        const int c = std::memcmp(a.bytes, b.bytes, std::min(a.size, b.size));
        return c != 0 ? c < 0 : a.size < b.size;
    };
    // A list in its own order has its trusted entries ("*" sorts first) ahead of the rest, each
    // part in byte order already but for case: two runs merged cost one pass, a sort of a
    // million patterns a good part of the build.
    const auto firstRunEnd = std::is_sorted_until(patterns.begin(), patterns.end(), byteLess);
    if (firstRunEnd != patterns.end()) {
        if (std::is_sorted(firstRunEnd, patterns.end(), byteLess))
            std::inplace_merge(patterns.begin(), firstRunEnd, patterns.end(), byteLess);
        else
            std::sort(patterns.begin(), patterns.end(), byteLess);
    }
    // Depth by depth: `live` holds the patterns longer than the depth, in order, each with the
    // state its prefix of that length reached. A pattern starts a new state at the next depth
    // when its parent state or its next byte differs from the pattern before it. The patterns'
    // bytes are copied together in that order, so each depth is one forward sweep over them.
    struct Live
    {
        std::uint32_t offset; // into text
        std::uint32_t size;
        std::int32_t index;
        std::uint32_t state;
    };
    std::vector<char> text(totalBytes);
    std::vector<Live> live;
    live.reserve(patterns.size());
    std::uint32_t offset = 0;
    for (const Pattern &p : patterns) {
        std::memcpy(text.data() + offset, p.bytes, p.size);
        live.push_back({offset, p.size, p.index, 0});
        offset += p.size;
    }
    release(patterns);
    // An upper bound on the states (far below 2^31: a list file is at most 256 MB); pages never
    // touched cost nothing.
    // Child counts in a byte: a state with all 256 children (a count past 255) is listed apart.
    std::vector<std::uint8_t> childCount;
    std::vector<std::uint32_t> fullStates; // ascending
    childCount.reserve(totalBytes + 1);
    label.reserve(totalBytes + 1);
    childCount.push_back(0);
    label.push_back(0);
    std::vector<std::pair<std::uint32_t, std::int32_t>> ownOutput; // by state, ascending
    ownOutput.reserve(live.size());
    for (std::uint32_t depth = 0; !live.empty(); ++depth) {
        std::size_t kept = 0;
        std::uint32_t prevParent = StateMask;
        std::uint8_t prevByte = 0;
        for (const Live &l : live) {
            const auto c = std::uint8_t(text[l.offset + depth]);
            if (l.state != prevParent || c != prevByte) {
                if (childCount[l.state] == 255)
                    fullStates.push_back(l.state);
                else
                    childCount[l.state]++;
                childCount.push_back(0);
                label.push_back(c);
                prevParent = l.state;
                prevByte = c;
            }
            const std::uint32_t t = std::uint32_t(label.size() - 1);
            if (l.size == depth + 1) {
                if (ownOutput.empty() || ownOutput.back().first != t)
                    ownOutput.emplace_back(t, NoBlock);
                std::int32_t &out = ownOutput.back().second;
                out = (l.index == Exempt || out == Exempt) ? Exempt : std::max(out, l.index);
            } else {
                live[kept] = l;
                live[kept++].state = t;
            }
        }
        live.resize(kept);
    }
    release(live);
    release(text);
    giveBack();
    stateCount = std::uint32_t(label.size());
    blocks.resize(stateCount / BlockStates + 1);
    std::uint32_t next = 1; // the first child of the state at hand
    for (std::uint32_t s = 0; s < stateCount; ++s) {
        Block &block = blocks[s / BlockStates];
        if (s % BlockStates == 0)
            block.base = next;
        next += childCount[s];
        if (childCount[s] == 255 && std::binary_search(fullStates.begin(), fullStates.end(), s))
            ++next;
        block.end[s % BlockStates] = std::uint16_t(next - block.base);
    }
    // Until a state's failure link is set, its slot holds the state's own output (tagged, the
    // exemption as StateMask), so the pairs need not stay beside the table while it fills.
    for (const auto &[t, value] : ownOutput) {
        blocks[t / BlockStates].fail[t % BlockStates] =
            HasOutput | (value == Exempt ? StateMask : std::uint32_t(value));
    }
    release(ownOutput);
    release(childCount);
    giveBack();

    // Byte classes: every byte that occurs in a pattern is its own class, all others share 0.
    std::fill(std::begin(byteClass), std::end(byteClass), std::uint16_t(0));
    for (std::uint32_t t = 1; t < stateCount; ++t) {
        if (byteClass[label[t]] == 0)
            byteClass[label[t]] = std::uint16_t(classCount++);
    }
    std::uint8_t classByte[257] = {};
    for (int b = 0; b < 256; ++b) {
        if (byteClass[b])
            classByte[byteClass[b]] = std::uint8_t(b);
    }
    denseCount = std::uint32_t(std::max<std::size_t>(
        1, std::min<std::size_t>(stateCount, denseBudget / (classCount * 4))));
    dense.assign(std::size_t(denseCount) * classCount, 0);

    // Failure links and folded outputs in breadth-first order: a state's failure target is
    // shallower, so already complete, and a dense state's failure target is dense too. Rows
    // hold plain targets while building; outputs are appended in state order.
    // Reserved to the bound once: growing would leave freed copies in the heap.
    outputState.reserve(stateCount);
    outputValue.reserve(stateCount);
    auto plainStep = [this](std::uint32_t st, std::uint8_t c) {
        while (st >= denseCount) {
            if (const std::uint32_t t = child(st, c))
                return t;
            st = failOf(st);
        }
        return dense[std::size_t(st) * classCount + byteClass[c]];
    };
    auto foldedOutput = [this](std::uint32_t s) {
        const auto it = std::lower_bound(outputState.begin(), outputState.end(), s);
        return outputValue[std::size_t(it - outputState.begin())];
    };
    // Nearly every step below waits on memory; the states a little ahead have their failure
    // targets' data loaded meanwhile (those targets are mostly set by then).
    constexpr std::uint32_t Ahead = 24;
    for (std::uint32_t st = 0; st < stateCount; ++st) {
        if (st + Ahead < stateCount) {
            const std::uint32_t g = failOf(st + Ahead);
            // A link not set yet holds an output, not a state: nothing to load for it.
            if (g < denseCount) {
                prefetch(&dense[std::size_t(g) * classCount]);
            } else if (g < stateCount) {
                prefetch(&blocks[g / BlockStates]);
            }
        }
        const Block &block = blocks[st / BlockStates];
        const std::uint32_t i = st % BlockStates;
        const std::uint32_t b = block.base + (i ? block.end[i - 1] : 0u);
        const std::uint32_t e = block.base + block.end[i];
        for (std::uint32_t t = b; t < e; ++t) {
            const std::uint32_t f = st == 0 ? 0 : plainStep(failOf(st), label[t]);
            std::int32_t out = NoBlock;
            if (const std::uint32_t slot = blocks[t / BlockStates].fail[t % BlockStates];
                slot & HasOutput) {
                const std::uint32_t v = slot & StateMask;
                out = v == StateMask ? Exempt : std::int32_t(v);
            }
            if (out != Exempt && hasOutput(f)) {
                const std::int32_t inherited = foldedOutput(f);
                out = inherited == Exempt ? Exempt : std::max(out, inherited);
            }
            blocks[t / BlockStates].fail[t % BlockStates] = f;
            if (out != NoBlock) {
                blocks[t / BlockStates].fail[t % BlockStates] |= HasOutput;
                outputState.push_back(t);
                outputValue.push_back(out);
            }
        }
        if (st < denseCount) {
            std::uint32_t *row = &dense[std::size_t(st) * classCount];
            // Class 0 (bytes in no pattern) and every class without an edge here go where the
            // failure state goes; the root stays at the root.
            for (std::uint32_t cl = 0; cl < classCount; ++cl) {
                const std::uint32_t t = cl == 0 ? 0 : child(st, classByte[cl]);
                row[cl] = t ? t : (st == 0 ? 0 : dense[std::size_t(failOf(st)) * classCount + cl]);
            }
        }
    }
    outputStart.assign((stateCount >> 10) + 2, 0);
    for (std::size_t k = 0, bucket = 0; bucket < outputStart.size(); ++bucket) {
        while (k < outputState.size() && (outputState[k] >> 10) < bucket)
            ++k;
        outputStart[bucket] = std::uint32_t(k);
    }
    for (std::uint32_t &t : dense)
        t = tagged(t);
    giveBack();
}

HeaderMatcher::HeaderMatcher(const QList<QByteArray> &entries)
    : HeaderMatcher(entries, DefaultDenseBudget)
{
}

HeaderMatcher::HeaderMatcher(const QList<QByteArray> &entries, std::size_t denseBudget)
    : m_automaton(std::make_shared<const Automaton>(entries, denseBudget))
{
}

HeaderMatcher HeaderMatcher::fromLines(const QByteArray &lines, std::size_t denseBudget)
{
    HeaderMatcher m;
    m.m_automaton = std::make_shared<const Automaton>(lines, denseBudget);
    return m;
}

namespace {

// One scan position: a state and the best blocking index seen. Returns false on an exemption.
struct Lane
{
    const char *pos;
    const char *end;
    std::uint32_t state = 0;
};

} // namespace

MatchResult HeaderMatcher::match(const QByteArray &header) const
{
    const Automaton *a = m_automaton.get();
    if (!a || a->empty)
        return {};
    std::int32_t best = Automaton::NoBlock;
    // Takes one byte on a lane; false when an exemption ends here.
    auto advance = [a, &best](Lane &lane) {
        const std::uint32_t t = a->step(lane.state, std::uint8_t(*lane.pos++));
        lane.state = t & Automaton::StateMask;
        if (t & Automaton::HasOutput) {
            const std::int32_t out = a->output(lane.state);
            if (out == Automaton::Exempt)
                return false;
            best = std::max(best, out);
        }
        return true;
    };

    // A scan waits on memory at nearly every byte. Long headers are cut into a few pieces
    // scanned side by side, so those waits overlap; each piece runs on past its end by the
    // longest pattern less one byte, so every occurrence lies whole within some piece.
    constexpr int Lanes = 8;
    const char *data = header.constData();
    const qsizetype n = header.size();
    const qsizetype piece = n / Lanes;
    Lane lanes[Lanes];
    int laneCount = 1;
    // Small automata stay in the cache; there one lane is quicker.
    if (a->stateCount > a->denseCount && piece >= 4 * a->maxPattern + 64) {
        laneCount = Lanes;
        for (int i = 0; i < Lanes; ++i) {
            lanes[i].pos = data + i * piece;
            lanes[i].end = i == Lanes - 1 ? data + n : data + (i + 1) * piece + (a->maxPattern - 1);
        }
    } else {
        lanes[0].pos = data;
        lanes[0].end = data + n;
    }
    if (laneCount == 1) {
        std::uint32_t state = 0;
        for (const char *p = data, *end = data + n; p != end; ++p) {
            const std::uint32_t t = a->step(state, std::uint8_t(*p));
            state = t & Automaton::StateMask;
            if (t & Automaton::HasOutput) {
                const std::int32_t out = a->output(state);
                if (out == Automaton::Exempt)
                    return {MatchOutcome::Exempt, {}};
                best = std::max(best, out);
            }
        }
    } else {
        qsizetype common = lanes[0].end - lanes[0].pos;
        for (const Lane &lane : lanes)
            common = std::min(common, qsizetype(lane.end - lane.pos));
        for (qsizetype k = 0; k < common; ++k) {
            bool ok = true;
            for (int l = 0; l < Lanes; ++l)
                ok &= advance(lanes[l]);
            if (!ok)
                return {MatchOutcome::Exempt, {}};
        }
        for (Lane &lane : lanes) {
            while (lane.pos < lane.end) {
                if (!advance(lane))
                    return {MatchOutcome::Exempt, {}};
            }
        }
    }
    if (best == Automaton::NoBlock)
        return {};
    return {MatchOutcome::Spam, a->entryAt(best)};
}
