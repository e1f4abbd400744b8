#pragma once

#include <QByteArray>
#include <QByteArrayView>
#include <QList>

#include <vector>

class HeaderBlock;

// The tokens of one message's header block, for the learned score: each a 64-bit hash of a
// field tag and a text ("from.dom:example.com", "rcvd.net:192.0.2", "subj:offer"), once per
// message. Texts are kept beside the hashes only when asked for (explain, the log's strongest
// tokens): scoring and learning need the hashes alone.
class HeaderTokens
{
public:
    // authservId: the account's provider, whose Authentication-Results count; empty: none do.
    explicit HeaderTokens(const HeaderBlock &block, QByteArrayView authservId = {},
                          bool keepTexts = false);
    // The header text as a "TOP n 0" reply, a saved copy or a file gives it; a leading mbox
    // "From " line is skipped.
    static HeaderTokens of(const QByteArray &header, QByteArrayView authservId = {},
                           bool keepTexts = false);

    // Each hash once, in the order the fields gave them.
    const std::vector<quint64> &hashes() const { return m_hashes; }
    // The text of a hash, when texts were kept; else empty.
    QByteArray text(quint64 hash) const;

    // One message's identity across the ways it reaches the program (TOP, a saved copy, an
    // exported .eml with other line ends): a hash of its fields' names and unfolded values.
    static quint64 fingerprint(const HeaderBlock &block);

    // The registrable part of a host name: the last two labels, or three when the last is a
    // two-letter country code under a short second level ("example.co.uk"). Lower case.
    static QByteArray registrableDomain(QByteArrayView host);

private:
    friend class TokenSink;
    std::vector<quint64> m_hashes;
    std::vector<std::pair<quint64, QByteArray>> m_texts; // sorted by hash when kept
};
