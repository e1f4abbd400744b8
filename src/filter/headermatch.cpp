#include "headermatch.h"

#include <algorithm>
#include <cstdint>
#include <vector>

MatchResult MatchHeader(const QByteArray &header, const QList<QByteArray> &entries)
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

// Aho-Corasick over all patterns at once. Each state carries, folded in along its failure
// chain, whether an exemption pattern ends here and the highest list index of a blocking
// pattern that ends here, so a scan is one table step per header byte: no chain walking for
// outputs, and the first exemption seen ends the scan.
struct HeaderMatcher::Automaton
{
    static constexpr std::int32_t NoBlock = -1;

    // Compact layout after building: the edges of state s are edgeBytes/edgeTargets
    // [edgeStart[s], edgeStart[s + 1]), sorted by byte. States are numbered breadth first, and
    // the shallowest ones (where a scan spends nearly all its time) also get a full row of
    // resolved transitions over byte classes, so a step from them is one table load.
    std::vector<std::uint32_t> edgeStart;
    std::vector<std::uint8_t> edgeBytes;
    std::vector<std::uint32_t> edgeTargets;
    std::vector<std::uint32_t> fail;
    // Per state: Exempt when an exemption pattern ends here (or at a suffix), else the highest
    // list index of a blocking pattern that ends here or at a suffix, else NoBlock.
    std::vector<std::int32_t> output;
    std::vector<std::uint32_t> dense; // denseCount rows of classCount entries
    std::uint16_t byteClass[256];
    std::uint32_t classCount = 1;
    std::uint32_t denseCount = 0;
    QList<QByteArray> entries;
    qsizetype maxPattern = 0;
    bool empty = true;

    static constexpr std::int32_t Exempt = -2;
    // Transition targets carry this bit when the target state has an output, so a scan
    // looks at `output` only there.
    static constexpr std::uint32_t HasOutput = 0x80000000u;
    static constexpr std::uint32_t StateMask = 0x7fffffffu;

    std::uint32_t child(std::uint32_t s, std::uint8_t c) const
    {
        const std::uint32_t b = edgeStart[s], e = edgeStart[s + 1];
        if (e - b <= 8) {
            for (std::uint32_t k = b; k < e; ++k) {
                if (edgeBytes[k] == c)
                    return edgeTargets[k];
            }
            return 0;
        }
        const auto first = edgeBytes.begin() + b, last = edgeBytes.begin() + e;
        const auto it = std::lower_bound(first, last, c);
        if (it != last && *it == c)
            return edgeTargets[std::uint32_t(it - edgeBytes.begin())];
        return 0;
    }

    std::uint32_t step(std::uint32_t s, std::uint8_t c) const
    {
        while (s >= denseCount) {
            if (const std::uint32_t t = child(s, c))
                return t;
            s = fail[s];
        }
        return dense[std::size_t(s) * classCount + byteClass[c]];
    }

    Automaton(const QList<QByteArray> &list, std::size_t denseBudget);
};

HeaderMatcher::Automaton::Automaton(const QList<QByteArray> &list, std::size_t denseBudget)
    : entries(list)
{
    // Build a trie with linked edge lists, states numbered as created (root = 0).
    struct BuildEdge
    {
        std::uint32_t target;
        std::int32_t next;
        std::uint8_t byte;
    };
    std::vector<BuildEdge> edges;
    std::vector<std::int32_t> firstEdge{-1};
    std::vector<std::int32_t> ownBlock{NoBlock};
    std::vector<std::uint8_t> ownExempt{0};

    auto findChild = [&](std::uint32_t s, std::uint8_t c) -> std::uint32_t {
        for (std::int32_t e = firstEdge[s]; e >= 0; e = edges[e].next) {
            if (edges[e].byte == c)
                return edges[e].target;
        }
        return 0;
    };

    for (int index = 0; index < list.size(); ++index) {
        const QByteArray &entry = list.at(index);
        const bool isExemption = entry.contains('*');
        const QByteArray pattern = isExemption ? entry.mid(1) : entry;
        if (pattern.isEmpty())
            continue;
        std::uint32_t s = 0;
        for (const char ch : pattern) {
            const auto c = std::uint8_t(ch);
            std::uint32_t t = findChild(s, c);
            if (t == 0) {
                t = std::uint32_t(firstEdge.size());
                firstEdge.push_back(-1);
                ownBlock.push_back(NoBlock);
                ownExempt.push_back(0);
                edges.push_back({t, firstEdge[s], c});
                firstEdge[s] = std::int32_t(edges.size() - 1);
            }
            s = t;
        }
        if (isExemption)
            ownExempt[s] = 1;
        else
            ownBlock[s] = std::max(ownBlock[s], std::int32_t(index));
        empty = false;
        maxPattern = std::max(maxPattern, qsizetype(pattern.size()));
    }

    // Renumber states breadth first, so that a scan touches neighbouring memory and failure
    // links always point to states already finished.
    const std::size_t count = firstEdge.size();
    std::vector<std::uint32_t> order;
    order.reserve(count);
    std::vector<std::uint32_t> newId(count, 0);
    order.push_back(0);
    std::vector<std::pair<std::uint8_t, std::uint32_t>> kids;
    edgeStart.assign(count + 1, 0);
    edgeBytes.reserve(edges.size());
    edgeTargets.reserve(edges.size());
    for (std::size_t head = 0; head < order.size(); ++head) {
        const std::uint32_t old = order[head];
        kids.clear();
        for (std::int32_t e = firstEdge[old]; e >= 0; e = edges[e].next)
            kids.emplace_back(edges[e].byte, edges[e].target);
        std::sort(kids.begin(), kids.end());
        edgeStart[head] = std::uint32_t(edgeBytes.size());
        for (const auto &k : kids) {
            newId[k.second] = std::uint32_t(order.size());
            order.push_back(k.second);
            edgeBytes.push_back(k.first);
            edgeTargets.push_back(newId[k.second]);
        }
    }
    edgeStart[count] = std::uint32_t(edgeBytes.size());
    edges = {};
    firstEdge = {};

    fail.assign(count, 0);
    output.assign(count, NoBlock);
    for (std::size_t st = 0; st < count; ++st)
        output[st] = ownExempt[order[st]] ? Exempt : ownBlock[order[st]];

    // Byte classes: every byte that occurs in a pattern is its own class, all others share 0.
    std::fill(std::begin(byteClass), std::end(byteClass), std::uint16_t(0));
    for (const std::uint8_t b : edgeBytes) {
        if (byteClass[b] == 0)
            byteClass[b] = std::uint16_t(classCount++);
    }
    std::uint8_t classByte[257] = {};
    for (int b = 0; b < 256; ++b) {
        if (byteClass[b])
            classByte[byteClass[b]] = std::uint8_t(b);
    }
    denseCount =
        std::uint32_t(std::max<std::size_t>(1, std::min(count, denseBudget / (classCount * 4))));
    dense.assign(std::size_t(denseCount) * classCount, 0);

    // Breadth-first order: a state's failure target is shallower, so already complete, and a
    // dense state's failure target is dense too.
    for (std::uint32_t st = 0; st < count; ++st) {
        for (std::uint32_t k = edgeStart[st]; k < edgeStart[st + 1]; ++k) {
            const std::uint32_t t = edgeTargets[k];
            const std::uint32_t f = st == 0 ? 0 : step(fail[st], edgeBytes[k]);
            fail[t] = f;
            if (output[t] != Exempt)
                output[t] = output[f] == Exempt ? Exempt : std::max(output[t], output[f]);
        }
        if (st < denseCount) {
            std::uint32_t *row = &dense[std::size_t(st) * classCount];
            // Class 0 (bytes in no pattern) and every class without an edge here go where the
            // failure state goes; the root stays at the root.
            for (std::uint32_t cl = 0; cl < classCount; ++cl) {
                const std::uint32_t t = cl == 0 ? 0 : child(st, classByte[cl]);
                row[cl] = t ? t : (st == 0 ? 0 : dense[std::size_t(fail[st]) * classCount + cl]);
            }
        }
    }
    for (std::uint32_t &t : edgeTargets) {
        if (output[t] != NoBlock)
            t |= HasOutput;
    }
    for (std::uint32_t &t : dense) {
        if (output[t] != NoBlock)
            t |= HasOutput;
    }
}

HeaderMatcher::HeaderMatcher(const QList<QByteArray> &entries)
    : HeaderMatcher(entries, DefaultDenseBudget)
{
}

HeaderMatcher::HeaderMatcher(const QList<QByteArray> &entries, std::size_t denseBudget)
    : m_automaton(std::make_shared<const Automaton>(entries, denseBudget))
{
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
            const std::int32_t out = a->output[lane.state];
            if (out == Automaton::Exempt)
                return false;
            best = std::max(best, out);
        }
        return true;
    };

    // A scan waits on memory at nearly every byte. Long headers are cut into a few pieces
    // scanned side by side, so those waits overlap; each piece runs on past its end by the
    // longest pattern less one byte, so every occurrence lies whole within some piece.
    constexpr int Lanes = 4;
    const char *data = header.constData();
    const qsizetype n = header.size();
    const qsizetype piece = n / Lanes;
    Lane lanes[Lanes];
    int laneCount = 1;
    // Small automata stay in the cache; there one lane is quicker.
    if (a->fail.size() > a->denseCount && piece >= 4 * a->maxPattern + 64) {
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
                const std::int32_t out = a->output[state];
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
            const bool ok0 = advance(lanes[0]);
            const bool ok1 = advance(lanes[1]);
            const bool ok2 = advance(lanes[2]);
            const bool ok3 = advance(lanes[3]);
            if (!(ok0 && ok1 && ok2 && ok3))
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
    return {MatchOutcome::Spam, a->entries.at(best)};
}
