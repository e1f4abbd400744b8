/*
 * Tries a rule set and a spammer list on a live mailbox without deleting anything, and reports per
 * message what would be decided. start() configures a HeaderScan over the object's own session;
 * each header it emits becomes a row in headerRead(), and its finished signal is turned into this
 * class's Result. Rows gather in m_result during the run and are handed over only if the whole
 * session succeeded.
 */
#include "rulesdryrun.h"

#include "filter/headerscan.h"
#include "filter/sessionui.h"
#include "pop3/pop3session.h"
#include "spammerlist.h"

// The test has no status line and asks nothing: its failures are its result's error.
class RulesDryRun::QuietUi : public SessionUi
{
public:
    void setStatus(const QString &) override {}
    void setTooltip(const QString &) override {}
    void connectFailed(const QString &, const Pop3Error &) override {}
    void loginRefused(const QString &, const Pop3Error &) override {}
};

RulesDryRun::RulesDryRun(QObject *parent)
    : QObject(parent), m_session(new Pop3Session(this)), m_ui(std::make_unique<QuietUi>()),
      m_scan(new HeaderScan(*m_session, *m_ui, this))
{
    connect(m_scan, &HeaderScan::header, this,
            [this](int number, const QByteArray &header, const QString &problem) {
                headerRead(number, header, problem);
            });
    connect(m_scan, &HeaderScan::finished, this, [this](const HeaderScan::Result &scan) {
        // Taken out and reset before the signal, so a slot of finished() can call start() again
        // without mixing two runs.
        Result result = m_result;
        m_result = Result();
        switch (scan.outcome) {
        case HeaderScan::Outcome::Done:
            // Done alone is not enough: QUIT must have been accepted as well.
            result.ok = scan.quitAccepted;
            if (!result.ok)
                result.error = m_session->lastError().message;
            break;
        case HeaderScan::Outcome::ConnectFailed:
        case HeaderScan::Outcome::NoTls:
            result.error =
                QStringLiteral("Connect failed. Maybe the server is down or not responding.");
            break;
        case HeaderScan::Outcome::LoginRefused:
            result.error = QStringLiteral("Unauthorized access...");
            break;
        case HeaderScan::Outcome::NoSuchMessage:
        case HeaderScan::Outcome::EndedEarly:
        case HeaderScan::Outcome::Stopped:
            // The scan fills its error only for EndedEarly; the other two outcomes get the general
            // text below.
            result.error = scan.error.message;
            if (result.error.isEmpty())
                result.error = QStringLiteral("The session ended early.");
            break;
        }
        // A failed run shows no partial rows, even if many headers were read.
        if (!result.ok)
            result.rows.clear();
        emit finished(result);
    });
}

RulesDryRun::~RulesDryRun() = default;

bool RulesDryRun::running() const
{
    return m_scan->running();
}

bool RulesDryRun::start(const CleanAccount &account, const RuleSet &rules, const SpammerList &list,
                        const QByteArray &authservId)
{
    if (running())
        return false;
    // The list is held by pointer, not copied: it must stay alive until the last header has been
    // read.
    m_rules = rules;
    m_list = &list;
    m_result = Result();
    m_result.authservId = authservId;
    HeaderScan::Options options;
    options.steps.statusTexts = false;
    // LIST costs an extra command, so it is sent only when a rule looks at sizes.
    options.listSizes = rules.usesSize();
    options.which = HeaderScan::Which::All;
    return m_scan->start(account, options);
}

void RulesDryRun::stop()
{
    m_scan->stop();
}

void RulesDryRun::headerRead(int number, const QByteArray &header, const QString &problem)
{
    Row row;
    row.number = number;
    if (header.isEmpty()) {
        row.unreadable = true;
        row.decision.why = problem;
        m_result.rows << row;
        return;
    }
    // With no id given, the first readable header that yields one sets it for itself and all later
    // messages; earlier rows are not judged again.
    if (m_result.authservId.isEmpty() && m_rules.usesAuthResults())
        m_result.authservId = topmostAuthservId(HeaderBlock(header));
    // A size of -1 stands for not known, as when LIST was not asked for.
    RuleMessage message(header, m_scan->sizes().value(number, -1), m_result.authservId);
    row.from = decodeHeaderText(message.block().first("From"));
    row.subject = decodeHeaderText(message.block().first("Subject"));
    // Each rule is evaluated on its own for display, whatever the others gave; the verdict comes
    // separately from decide(), which also gets the list's match.
    for (const Rule &r : m_rules.rules())
        row.rules << RuleSet::evaluate(r, message);
    row.decision = decide(m_rules, message, m_list->match(header), m_list->entries());
    m_result.rows << row;
}
