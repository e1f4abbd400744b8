#pragma once

#include "headermatch.h"
#include "sessionui.h"

#include "rules/rules.h"

#include <QByteArray>
#include <QString>

#include <functional>

struct Pop3Error;

// What a cleaning run needs from its front end. The main window implements it for the user,
// the CLI for a terminal, tests to record what happened. No engine knows which one it has.
// The opening of the session (status texts, the certificate question) is SessionUi's.
class CleanUi : public SessionUi
{
public:
    virtual void setProgressMinimum(int value) = 0;
    virtual void setProgressMaximum(int value) = 0;
    virtual void setProgressPosition(int value) = 0;

    virtual void showError(const QString &text) = 0;   // box titled "Error", OK
    virtual void showMessage(const QString &text) = 0; // box titled "Quell Mail", OK
    virtual bool confirm(const QString &text) = 0;     // box titled "Confirm", Yes (default) / No
    // The question before a deletion: the header as read (without the reply's end marker) and
    // why the message was taken. By default confirm's box with "Delete message:", the header
    // and the "Why:" line; a window shows the fields a person decides by first.
    virtual bool confirmDeletion(const QByteArray &header, const QString &why)
    {
        return confirm(QStringLiteral("Delete message:") + QString::fromLocal8Bit(header) +
                       QStringLiteral("\r\n\r\nWhy: ") + why);
    }
    // The same question for a run that must not wait on the stack: the answer may come later,
    // from the event loop (a box shown without blocking). By default confirmDeletion() answers
    // at once. Called from the event loop, never from inside a reply's handling.
    virtual void askDeletion(const QByteArray &header, const QString &why,
                             const std::function<void(bool)> &answer)
    {
        answer(confirmDeletion(header, why));
    }

    virtual void clearSenders() = 0;
    virtual void recordSender(const QByteArray &header, const QByteArray &entry) = 0;
    // The same with why the message was taken (the rule or entry of its decision), for a front
    // end that shows it; by default the why is dropped.
    virtual void recordSenderWhy(const QByteArray &header, const QByteArray &entry,
                                 const QString & /*why*/)
    {
        recordSender(header, entry);
    }
    virtual void showSendersList() = 0; // shown without waiting

    // The run is between two messages (after each message, and after every 64 judged before):
    // where Stop is taken. The event loop runs right after.
    virtual void betweenMessages() {}

    // The run could not connect, or its login was refused: by default the box with the run's
    // text. A front end that says why for every kind of failure overrides these.
    void connectFailed(const QString &text, const Pop3Error & /*cause*/) override
    {
        showError(text);
    }
    void loginRefused(const QString &text, const Pop3Error & /*cause*/) override
    {
        showMessage(text);
    }
    // A message whose header could not be read: kept, not matched.
    virtual void messageUnreadable(int /*number*/, const QString & /*reason*/) {}
    // At the run's end, when spam messages were kept because no copy could be made: how many
    // and why ("2 msgs kept: no copy could be made (...)"). The reason may hold server text.
    virtual void messagesKept(const QString & /*report*/) {}
    // Once per run, what the server lacks and what that costs (no TOP).
    virtual void serverNotice(const QString & /*text*/) {}
    // One line per examined message, for a verbose front end.
    virtual void messageExamined(int /*number*/, const MatchResult & /*result*/,
                                 const QByteArray & /*header*/)
    {
    }
    // A message judged clean by an earlier run under the same list and rules: kept, its header
    // not read again.
    virtual void messageJudgedBefore(int /*number*/) {}
    // The server gives no unique ids (no UIDL): nothing tells a message judged before from a
    // new one, so every header is read at every run. Said once per run.
    virtual void noUniqueIds() {}
    // With rules: the decision for an examined message and why (the rule or entry that made
    // it), for a verbose front end. Without rules only messageExamined is called.
    virtual void messageDecided(int /*number*/, const Decision & /*decision*/,
                                const QByteArray & /*header*/)
    {
    }
};
