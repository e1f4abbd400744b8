#pragma once

#include "authresults.h"
#include "boundedregex.h"
#include "headerblock.h"
#include "listmatch.h"
#include "verdict.h"

#include <QByteArray>
#include <QList>
#include <QString>
#include <QStringList>
#include <QVarLengthArray>

#include <array>
#include <memory>
#include <optional>
#include <vector>

// One message as the rules see it: its header block, its size when known, and the
// authserv-id of the account's provider. Decoded field texts, the provider's verdict and the
// trusted authentication results are worked out once, when a rule first asks for them.
class RuleMessage
{
public:
    // size: octets, or -1 when not known (a size condition is then undecided). authservId:
    // empty when the account has none, so no authentication result counts.
    explicit RuleMessage(const QByteArray &header, qint64 size = -1,
                         const QByteArray &authservId = {});
    // The block points into the message's own header text.
    RuleMessage(const RuleMessage &) = delete;
    RuleMessage &operator=(const RuleMessage &) = delete;

    const QByteArray &header() const { return m_header; }
    const HeaderBlock &block() const { return m_block; }
    qint64 size() const { return m_size; }
    const QByteArray &authservId() const { return m_authservId; }

    enum class Part
    {
        From,        // each From field, decoded
        FromAddress, // each address of the From fields
        FromName,    // each display name of the From fields, decoded
        FromDomain,  // the part after "@" of each From address
        Subject,
        To,
        Cc,
        ReplyTo,
        Named // every field of a name the rule gives
    };
    // A part's texts: nearly always one or two, so kept in place, without a list to allocate.
    using Texts = QVarLengthArray<QString, 2>;
    // The texts of a part (folded: case-folded for case-insensitive comparison). slot: the
    // number textSlot gave that part and name.
    const Texts &texts(int slot, Part part, const QByteArray &name, bool folded)
    {
        const std::size_t index = std::size_t(slot) * 2 + (folded ? 1 : 0);
        if (index < std::size_t(m_texts.size()) && m_texts[qsizetype(index)])
            return *m_texts[qsizetype(index)];
        return makeTexts(index, slot, part, name, folded);
    }
    // One small number per part and field name, given out once per process, so a message finds
    // the texts it worked out before without comparing names.
    static int textSlot(Part part, const QByteArray &name);
    // True when no text of the slot holds a surrogate (worked out once per slot).
    bool textsWithoutSurrogates(int slot, Part part, const QByteArray &name, bool folded)
    {
        const std::size_t index = std::size_t(slot) * 2 + (folded ? 1 : 0);
        if (index < m_plain.size() && m_plain[index])
            return m_plain[index] == 1;
        return findSurrogates(index, slot, part, name, folded);
    }
    const ProviderVerdict &verdict();

    struct Mailbox
    {
        QString address;
        QString name; // the display name, decoded
    };
    // The mailboxes of the From fields, top first; nearly always one, kept in place.
    using Mailboxes = QVarLengthArray<Mailbox, 1>;
    const Mailboxes &mailboxes();
    const QList<AuthResult> &authResults();
    // False when no Authentication-Results field holds "fail" in any case (line breaks aside):
    // then no result is fail or softfail, and the fields need not be parsed.
    bool mayHoldAuthFailure();

private:
    const Texts &makeTexts(std::size_t index, int slot, Part part, const QByteArray &name,
                           bool folded);
    bool findSurrogates(std::size_t index, int slot, Part part, const QByteArray &name,
                        bool folded);

    QByteArray m_header;
    HeaderBlock m_block;
    qint64 m_size;
    QByteArray m_authservId;
    // Index: slot * 2 + folded.
    // In place for the slots a rule set usually has: no allocation per message for the table.
    QVarLengthArray<std::optional<Texts>, 48> m_texts;
    std::array<quint8, 96> m_plain{}; // per index below 96: 0 not known, 1 without, 2 with

    std::optional<Mailboxes> m_mailboxes;
    std::optional<ProviderVerdict> m_verdict;
    std::optional<QList<AuthResult>> m_auth;
    std::optional<bool> m_mayHoldAuthFailure;
};

// A rule: one line of the rules file, "ACTION if CONDITION [# comment]" (the syntax is set
// out in rules.cpp's parser and in the README).
struct Rule
{
    enum class Action
    {
        Delete,
        Keep,
        Ask
    };
    Action action = Action::Delete;
    int line = 0;    // in the file, from 1; 0 for a rule not read from a file
    QString text;    // as written, without its comment
    QString comment; // the text after "#", trimmed

    struct Node;
    std::shared_ptr<const Node> condition;
    bool usesSize = false;
    bool usesAuthResults = false;
};

// The rules of a file, compiled once per run. Rules that fail to parse are left out whole and
// reported with their line: never half a rule.
class RuleSet
{
public:
    struct Error
    {
        int line = 0;
        QString message;
    };

    // One rule from its text; false with *error when it does not parse.
    static bool parseRule(const QString &text, Rule *rule, QString *error);
    // Every line of a file: blank lines and lines beginning with "#" are comments.
    static RuleSet parse(const QStringList &lines, QList<Error> *errors = nullptr);

    int size() const { return int(m_rules.size()); }
    bool isEmpty() const { return m_rules.isEmpty(); }
    const Rule &at(int i) const { return m_rules.at(i); }
    const QList<Rule> &rules() const { return m_rules; }
    void append(const Rule &rule) { m_rules.append(rule); }
    bool usesSize() const;
    bool usesAuthResults() const;

    static Truth evaluate(const Rule &rule, RuleMessage &message);

private:
    QList<Rule> m_rules;
};

// The rules file: UTF-8 text, one rule a line; CR, LF and CR LF end lines when read; written
// whole (DurableFile::writeWhole) with CR LF, or not at all. A file that does not exist reads as no
// lines.
struct RulesFile
{
    static constexpr const char *FileName = "Rules.txt";
    static QString pathIn(const QString &workDir);
    static bool read(const QString &path, QStringList *lines, QString *error = nullptr);
    static bool write(const QString &path, const QStringList &lines, QString *error = nullptr);
};

// One-click rules for the provider's verdict and failed sender authentication.
struct RulePreset
{
    QString title;
    QString rule;
};
const QList<RulePreset> &rulePresets();

// What to do with one message and why. Precedence: a trusted "*" entry of the list and any keep
// rule win over everything (a keep rule that cannot be decided keeps too: in doubt, keep); then
// the first delete or ask rule, in file order, that fires; then the list's blocking entry; a
// message none of them names is kept.
struct Decision
{
    enum class Action
    {
        Keep,
        Delete,
        Ask
    };
    enum class By
    {
        Nothing,
        TrustedEntry,
        KeepRule,
        Rule,
        BlockingEntry,
        LearnedScore // none of the above named it; the score of the user's decisions did
    };
    Action action = Action::Keep;
    By by = By::Nothing;
    int rule = -1;    // the deciding rule's index in its set
    QByteArray entry; // the deciding list entry
    QString why;      // the rule or entry, as shown to the user
    // The learned score, when it was worked out (0 to 1), else negative; probablySpam: kept,
    // but scored between the "unsure" and delete thresholds (or above, while the score may
    // not act).
    double learnedScore = -1;
    bool probablySpam = false;

    bool deletes() const { return action != Action::Keep; }
};

// listResult: the list's match of this header (the list's own matcher, unchanged); entries:
// the list in display order, to name the trusted entry that exempted the message.
Decision decide(const RuleSet &rules, RuleMessage &message, const MatchResult &listResult,
                const QList<QByteArray> &entries);

// How a rule is named in "why": "rule at line N: TEXT" (or "rule: TEXT" without a line).
QString ruleWhy(const Rule &rule);
