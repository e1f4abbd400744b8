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
    // [edgeStart[s], edgeStart[s + 1]), sorted by byte. The root has a full table.
    std::vector<std::uint32_t> edgeStart;
    std::vector<std::uint8_t> edgeBytes;
    std::vector<std::uint32_t> edgeTargets;
    std::vector<std::uint32_t> fail;
    std::vector<std::int32_t> bestBlock;
    std::vector<std::uint8_t> exempt;
    std::uint32_t rootNext[256];
    QList<QByteArray> entries;
    bool empty = true;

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
        while (s != 0) {
            if (const std::uint32_t t = child(s, c))
                return t;
            s = fail[s];
        }
        return rootNext[c];
    }

    explicit Automaton(const QList<QByteArray> &list);
};

HeaderMatcher::Automaton::Automaton(const QList<QByteArray> &list) : entries(list)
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
    bestBlock.assign(count, NoBlock);
    exempt.assign(count, 0);
    for (std::size_t s = 0; s < count; ++s) {
        bestBlock[s] = ownBlock[order[s]];
        exempt[s] = ownExempt[order[s]];
    }
    std::fill(std::begin(rootNext), std::end(rootNext), 0u);
    for (std::uint32_t k = edgeStart[0]; k < edgeStart[1]; ++k)
        rootNext[edgeBytes[k]] = edgeTargets[k];

    // Breadth-first order: a state's failure target is shallower, so already complete.
    for (std::uint32_t s = 0; s < count; ++s) {
        for (std::uint32_t k = edgeStart[s]; k < edgeStart[s + 1]; ++k) {
            const std::uint32_t t = edgeTargets[k];
            const std::uint8_t c = edgeBytes[k];
            const std::uint32_t f = s == 0 ? 0 : step(fail[s], c);
            fail[t] = f;
            bestBlock[t] = std::max(bestBlock[t], bestBlock[f]);
            exempt[t] = exempt[t] | exempt[f];
        }
    }
}

HeaderMatcher::HeaderMatcher(const QList<QByteArray> &entries)
    : m_automaton(std::make_shared<const Automaton>(entries))
{
}

MatchResult HeaderMatcher::match(const QByteArray &header) const
{
    const Automaton *a = m_automaton.get();
    if (!a || a->empty)
        return {};
    std::int32_t best = Automaton::NoBlock;
    std::uint32_t s = 0;
    for (const char ch : header) {
        s = a->step(s, std::uint8_t(ch));
        if (a->exempt[s])
            return {MatchOutcome::Exempt, {}};
        best = std::max(best, a->bestBlock[s]);
    }
    if (best == Automaton::NoBlock)
        return {};
    return {MatchOutcome::Spam, a->entries.at(best)};
}
