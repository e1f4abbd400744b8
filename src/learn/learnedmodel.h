#pragma once

#include <QByteArray>
#include <QString>

#include <unordered_map>
#include <vector>

// What the user's decisions taught: for each header token, in how many learned spam and
// wanted messages it occurred, and which messages were learned as which (so a decision the
// user reverses is taken back, and a message learned twice counts once).
//
// A message's score is the token-probability classifier of the packaged filters: each token's
// spam probability from its counts, pulled towards a neutral prior while it has been seen in
// few messages (Robinson), tokens near neutral left out, the rest combined by Fisher's
// chi-square method into one number from 0 (surely wanted) to 1 (surely spam). A message the
// model knows too little of (most of its tokens never seen) is not scored up to a deletion.
class LearnedModel
{
public:
    struct Parameters
    {
        double strength = 0.35;    // weight of the prior, in messages
        double prior = 0.45;       // a token's spam probability before it is seen
        double minDeviation = 0.2; // tokens nearer than this to 0.5 are left out
        int maxTokens = 150;       // the strongest so many tokens count
        // Of the tokens of one tag (a token's top byte), only the strongest so many count:
        // fields of one mailing list, say, are one piece of evidence, not twenty.
        int perTag = 2;
        // A message most of whose tokens the model has never seen is judged on too little:
        // below this share of known tokens its score stays under the delete threshold.
        double minKnown = 0.61;
    };
    struct Counts
    {
        quint32 spam = 0;
        quint32 ham = 0;
    };
    // One token's part in a score: its hash and its spam probability.
    struct Evidence
    {
        quint64 hash = 0;
        double probability = 0.5;
    };

    LearnedModel() = default;
    explicit LearnedModel(const Parameters &p) : m_parameters(p) {}

    // Learns a message (its fingerprint and sorted, unique tokens) as spam or wanted. A message
    // learned before as the other kind is taken back from that side first; learned as the same
    // kind, nothing changes. True when the model changed.
    bool learn(quint64 fingerprint, const std::vector<quint64> &tokens, bool spam);
    // Takes a learned message back; false when it was not learned.
    bool unlearn(quint64 fingerprint, const std::vector<quint64> &tokens);
    // 1 spam, 0 wanted, -1 not learned.
    int learnedAs(quint64 fingerprint) const;

    // The score of a message's tokens; evidence, when given, receives the tokens that counted,
    // most telling first.
    double score(const std::vector<quint64> &tokens,
                 std::vector<Evidence> *evidence = nullptr) const;

    quint32 spamMessages() const { return m_spam; }
    quint32 hamMessages() const { return m_ham; }
    // Tokens with a count above zero.
    qsizetype tokenCount() const;
    Counts counts(quint64 token) const;
    const Parameters &parameters() const { return m_parameters; }
    void setParameters(const Parameters &p) { m_parameters = p; }

    // The compact file: a fixed header, the tokens and the learned messages, a checksum.
    QByteArray save() const;
    // False (with *error) for a file that is not one, is damaged or cut short; the model is
    // then left as it was.
    bool load(const QByteArray &bytes, QString *error);

private:
    void add(const std::vector<quint64> &tokens, bool spam, int delta);
    Counts *find(quint64 token);
    const Counts *find(quint64 token) const;
    Counts &insert(quint64 token);
    void grow();
    // A key's first slot; the table's size is a power of two.
    std::size_t slotIndex(quint64 key) const
    {
        return std::size_t(key * 0x9E3779B97F4A7C15ull >> 20) & (m_slots.size() - 1);
    }
    void prefetch(quint64 token) const;

    Parameters m_parameters;
    quint32 m_spam = 0, m_ham = 0;
    // Open addressing, linear probing; key 0 marks a free slot (a hash of 0 is stored as 1).
    struct Slot
    {
        quint64 key = 0;
        Counts counts;
    };
    std::vector<Slot> m_slots;
    qsizetype m_used = 0;
    std::unordered_map<quint64, bool> m_learned; // fingerprint -> learned as spam
};
