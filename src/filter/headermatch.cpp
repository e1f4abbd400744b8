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
// pattern that ends here, so a scan is one step per header byte: no chain walking for outputs,
// and the first exemption seen ends the scan.
struct HeaderMatcher::Automaton
{
    static constexpr std::int32_t NoBlock = -1;
    static constexpr std::int32_t Exempt = -2;
    // Transition targets carry this bit when the target state has an output, so a scan
    // looks at the output only there.
    static constexpr std::uint32_t HasOutput = 0x80000000u;
    static constexpr std::uint32_t StateMask = 0x7fffffffu;

    // States are numbered breadth first, so the children of a state are consecutive and the
    // edges, taken in state order, name their targets by position: edge k leads to state k + 1.
    // A state's edges are edgeBytes[edgeBegin, next state's edgeBegin), sorted. What one step
    // reads of a state sits together in one Node.
    struct Node
    {
        std::uint32_t fail = 0;
        std::uint32_t edgeBegin = 0;
        // Exempt when an exemption pattern ends here (or at a suffix), else the highest list
        // index of a blocking pattern that ends here or at a suffix, else NoBlock.
        std::int32_t output = NoBlock;
    };
    std::vector<Node> nodes; // one more than there are states: the end of the last edges
    std::vector<std::uint8_t> edgeBytes;
    // The shallowest states (where a scan spends nearly all its time) also get a full row of
    // resolved transitions over byte classes, so a step from them is one table load.
    std::vector<std::uint32_t> dense; // denseCount rows of classCount entries, tagged
    std::uint16_t byteClass[256];
    std::uint32_t classCount = 1;
    std::uint32_t denseCount = 0;
    QList<QByteArray> entries;
    qsizetype maxPattern = 0;
    bool empty = true;

    std::uint32_t tagged(std::uint32_t t) const
    {
        return nodes[t].output != NoBlock ? (t | HasOutput) : t;
    }

    // The child of s by c, or 0.
    std::uint32_t child(std::uint32_t s, std::uint8_t c) const
    {
        const std::uint32_t b = nodes[s].edgeBegin, e = nodes[s + 1].edgeBegin;
        const std::uint8_t *bytes = edgeBytes.data();
        if (e - b <= 8) {
            for (std::uint32_t k = b; k < e; ++k) {
                if (bytes[k] == c)
                    return k + 1;
            }
            return 0;
        }
        const std::uint8_t *it = std::lower_bound(bytes + b, bytes + e, c);
        if (it != bytes + e && *it == c)
            return std::uint32_t(it - bytes) + 1;
        return 0;
    }

    // The next state, tagged.
    std::uint32_t step(std::uint32_t s, std::uint8_t c) const
    {
        while (s >= denseCount) {
            if (const std::uint32_t t = child(s, c))
                return tagged(t);
            s = nodes[s].fail;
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
    std::vector<std::int32_t> ownOutput{NoBlock};

    auto findChild = [&](std::uint32_t st, std::uint8_t c) -> std::uint32_t {
        for (std::int32_t e = firstEdge[st]; e >= 0; e = edges[e].next) {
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
        std::uint32_t st = 0;
        for (const char ch : pattern) {
            const auto c = std::uint8_t(ch);
            std::uint32_t t = findChild(st, c);
            if (t == 0) {
                t = std::uint32_t(firstEdge.size());
                firstEdge.push_back(-1);
                ownOutput.push_back(NoBlock);
                edges.push_back({t, firstEdge[st], c});
                firstEdge[st] = std::int32_t(edges.size() - 1);
            }
            st = t;
        }
        if (isExemption)
            ownOutput[st] = Exempt;
        else if (ownOutput[st] != Exempt)
            ownOutput[st] = std::max(ownOutput[st], std::int32_t(index));
        empty = false;
        maxPattern = std::max(maxPattern, qsizetype(pattern.size()));
    }

    // Renumber breadth first: children consecutive, so edge k leads to state k + 1, and
    // failure links always point to states already finished.
    const std::size_t count = firstEdge.size();
    std::vector<std::uint32_t> order;
    order.reserve(count);
    order.push_back(0);
    nodes.assign(count + 1, Node());
    edgeBytes.reserve(edges.size());
    std::vector<std::pair<std::uint8_t, std::uint32_t>> kids;
    for (std::size_t head = 0; head < order.size(); ++head) {
        const std::uint32_t old = order[head];
        kids.clear();
        for (std::int32_t e = firstEdge[old]; e >= 0; e = edges[e].next)
            kids.emplace_back(edges[e].byte, edges[e].target);
        std::sort(kids.begin(), kids.end());
        nodes[head].edgeBegin = std::uint32_t(edgeBytes.size());
        nodes[head].output = ownOutput[old];
        for (const auto &k : kids) {
            order.push_back(k.second);
            edgeBytes.push_back(k.first);
        }
    }
    nodes[count].edgeBegin = std::uint32_t(edgeBytes.size());
    edges = {};
    firstEdge = {};
    ownOutput = {};
    order = {};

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
    // dense state's failure target is dense too. Rows hold plain targets while building.
    auto plainStep = [this](std::uint32_t st, std::uint8_t c) {
        while (st >= denseCount) {
            if (const std::uint32_t t = child(st, c))
                return t;
            st = nodes[st].fail;
        }
        return dense[std::size_t(st) * classCount + byteClass[c]];
    };
    for (std::uint32_t st = 0; st < count; ++st) {
        for (std::uint32_t k = nodes[st].edgeBegin; k < nodes[st + 1].edgeBegin; ++k) {
            const std::uint32_t t = k + 1;
            const std::uint32_t f = st == 0 ? 0 : plainStep(nodes[st].fail, edgeBytes[k]);
            nodes[t].fail = f;
            const std::int32_t inherited = nodes[f].output;
            if (nodes[t].output != Exempt)
                nodes[t].output =
                    inherited == Exempt ? Exempt : std::max(nodes[t].output, inherited);
        }
        if (st < denseCount) {
            std::uint32_t *row = &dense[std::size_t(st) * classCount];
            // Class 0 (bytes in no pattern) and every class without an edge here go where the
            // failure state goes; the root stays at the root.
            for (std::uint32_t cl = 0; cl < classCount; ++cl) {
                const std::uint32_t t = cl == 0 ? 0 : child(st, classByte[cl]);
                row[cl] =
                    t ? t : (st == 0 ? 0 : dense[std::size_t(nodes[st].fail) * classCount + cl]);
            }
        }
    }
    for (std::uint32_t &t : dense)
        t = tagged(t);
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
            const std::int32_t out = a->nodes[lane.state].output;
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
    if (a->nodes.size() - 1 > a->denseCount && piece >= 4 * a->maxPattern + 64) {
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
                const std::int32_t out = a->nodes[state].output;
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
    return {MatchOutcome::Spam, a->entries.at(best)};
}
