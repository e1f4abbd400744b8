#include "gui/sizecleansessiondialog.h"

#include "deleted/binsettings.h"

#include "gui/messagepreview.h"

#include "filter/guard.h"
#include "platform/positionfile.h"
#include "text/displaytext.h"

#include <QAction>
#include <QGuiApplication>
#include <QHeaderView>
#include <QLabel>
#include <QMenu>
#include <QScreen>
#include <QShowEvent>
#include <QStatusBar>
#include <QTimer>
#include <QTreeWidget>
#include <QVBoxLayout>

namespace {

const QString kSizeSection = QStringLiteral("Session window");

constexpr int NumberRole = Qt::UserRole;
constexpr int SizeRole = Qt::UserRole + 1;
constexpr int LineLimit = 4096;

// Header text is the server's: plain text on one line, capped.
QString plainText(const QByteArray &bytes)
{
    return DisplayText::fromBytes(bytes, LineLimit);
}

// A whole number in decimal digits only: a blank place-holder makes no number.
bool wholeNumber(const QString &text, qint64 *value)
{
    if (text.isEmpty() || text.size() > 9)
        return false;
    for (QChar c : text) {
        if (c < QLatin1Char('0') || c > QLatin1Char('9'))
            return false;
    }
    *value = text.toLongLong();
    return true;
}

} // namespace

SizeCleanSessionDialog::SizeCleanSessionDialog(QWidget *parent)
    : SizeCleanSessionDialog(Intervals(), parent)
{
}

SizeCleanSessionDialog::SizeCleanSessionDialog(const Intervals &intervals, QWidget *parent)
    : QDialog(parent, Qt::Dialog | Qt::CustomizeWindowHint | Qt::WindowTitleHint |
                          Qt::WindowSystemMenuHint | Qt::WindowMinimizeButtonHint |
                          Qt::WindowCloseButtonHint),
      client(new Pop3RequestClient(this)), messageList(new QTreeWidget(this)),
      statusBar(new QStatusBar(this)), contextMenu(new QMenu(this)), stepTimer(new QTimer(this)),
      buildTimer(new QTimer(this)), autoDeleteTimer(new QTimer(this)),
      previewTimer(new QTimer(this)), m_panel0(new QLabel(this))
{
    setObjectName(QStringLiteral("POP3ExcercizerForm"));
    setWindowTitle(QStringLiteral("Quell Mail"));
    setModal(true);
    // Resizable, at first the design's size; the size chosen is kept beside the position file.
    setMinimumSize(300, 150);
    resize(563, 281);

    messageList->setObjectName(QStringLiteral("ListBox1"));
    messageList->setAccessibleName(QStringLiteral("Messages"));
    messageList->setColumnCount(1);
    messageList->setHeaderLabels({QStringLiteral("Messages:")});
    // The one column fills the list and never scrolls sideways, so the heading stays in place;
    // an entry too long for it ends in "...", its whole text in its tooltip.
    messageList->header()->setStretchLastSection(true);
    messageList->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    messageList->setTextElideMode(Qt::ElideRight);
    messageList->setRootIsDecorated(false);
    messageList->setSelectionMode(QAbstractItemView::SingleSelection);
    messageList->setSelectionBehavior(QAbstractItemView::SelectRows);
    messageList->setEditTriggers(QAbstractItemView::NoEditTriggers);
    messageList->setContextMenuPolicy(Qt::CustomContextMenu);

    statusBar->setObjectName(QStringLiteral("StatusBar1"));
    statusBar->setSizeGripEnabled(false);
    m_panel0->setObjectName(QStringLiteral("StatusPanel0"));
    m_panel0->setTextFormat(Qt::PlainText);
    statusBar->addWidget(m_panel0, 1);

    contextMenu->setObjectName(QStringLiteral("PopupMenu1"));
    deleteMessageAction = contextMenu->addAction(QStringLiteral("Delete message"));
    deleteMessageAction->setObjectName(QStringLiteral("Deletemessage1"));
    contextMenuSeparator = contextMenu->addSeparator();
    contextMenuSeparator->setObjectName(QStringLiteral("N1"));
    previewMessageAction = contextMenu->addAction(QStringLiteral("Preview message"));
    previewMessageAction->setObjectName(QStringLiteral("Previewmessage1"));

    auto *layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
    layout->addWidget(messageList, 1);
    layout->addWidget(statusBar);

    stepTimer->setObjectName(QStringLiteral("Timer1"));
    buildTimer->setObjectName(QStringLiteral("Timer2"));
    autoDeleteTimer->setObjectName(QStringLiteral("Timer3"));
    previewTimer->setObjectName(QStringLiteral("Timer4"));
    stepTimer->setInterval(intervals.step);
    buildTimer->setInterval(intervals.build);
    autoDeleteTimer->setInterval(intervals.autoDelete);
    previewTimer->setInterval(intervals.preview);
    connect(stepTimer, &QTimer::timeout, this, [this] { guarded([this] { stepTick(); }); });
    connect(buildTimer, &QTimer::timeout, this, [this] { guarded([this] { buildTick(); }); });
    connect(autoDeleteTimer, &QTimer::timeout, this,
            [this] { guarded([this] { autoDeleteTick(); }); });
    connect(previewTimer, &QTimer::timeout, this, [this] { guarded([this] { previewTick(); }); });

    connect(messageList, &QWidget::customContextMenuRequested, this, [this](const QPoint &pos) {
        contextMenu->popup(messageList->viewport()->mapToGlobal(pos));
    });
    connect(contextMenu, &QMenu::aboutToShow, this,
            [this] { guarded([this] { contextMenuAboutToShow(); }); });
    connect(deleteMessageAction, &QAction::triggered, this,
            [this] { guarded([this] { deleteSelected(); }); });
    connect(previewMessageAction, &QAction::triggered, this,
            [this] { guarded([this] { previewSelected(); }); });

    Pop3RequestClient *c = client;
    connect(c, &Pop3RequestClient::Display, this, [this](const QString &line) { appendLog(line); });
    connect(c, &Pop3RequestClient::ListBegin, this, [this] {
        m_listing.clear();
        appendLog(QStringLiteral("*** List begin ***"));
    });
    connect(c, &Pop3RequestClient::ListLine, this, [this] {
        const QString line = QStringLiteral("No. ") + QString::number(client->MsgNum) +
                             QStringLiteral(" Size ") + QString::number(client->MsgSize / 1024) +
                             QStringLiteral(" KB");
        m_listing.append({client->MsgNum, client->MsgSize, line});
        appendLog(line);
    });
    connect(c, &Pop3RequestClient::ListEnd, this, [this] {
        appendLog(QStringLiteral("*** List End ***"));
        if (!ending())
            buildTimer->start();
    });
    connect(c, &Pop3RequestClient::UidlBegin, this, [this] { m_sessionUids.clear(); });
    connect(c, &Pop3RequestClient::UidlLine, this,
            [this] { m_sessionUids.insert(client->MsgNum, client->MsgUidl); });
    connect(c, &Pop3RequestClient::MessageBegin, this, [this] {
        appendLog(QStringLiteral("*** Message ") + QString::number(client->MsgNum) +
                  QStringLiteral(" begin ***"));
    });
    connect(c, &Pop3RequestClient::MessageLine, this,
            [this] { appendLog(plainText(client->LastResponse)); });
    connect(c, &Pop3RequestClient::MessageEnd, this, [this] {
        appendLog(QStringLiteral("*** Message ") + QString::number(client->MsgNum) +
                  QStringLiteral(" end ***"));
    });
    connect(c, &Pop3RequestClient::RequestDone, this,
            [this](int request, int error) { guarded([&] { onRequestDone(request, error); }); });
    connect(c, &Pop3RequestClient::ConnectionLost, this,
            [this] { guarded([this] { onConnectionLost(); }); });
}

SizeCleanSessionDialog::~SizeCleanSessionDialog() = default;

QString SizeCleanSessionDialog::statusText() const
{
    return m_panel0->text();
}

void SizeCleanSessionDialog::setStatusText(const QString &text)
{
    m_panel0->setText(text);
    emit statusTextChanged(text);
}

void SizeCleanSessionDialog::clearEntries()
{
    messageList->clear();
}

QList<int> SizeCleanSessionDialog::entryNumbers() const
{
    QList<int> out;
    for (int i = 0; i < messageList->topLevelItemCount(); ++i)
        out.append(messageList->topLevelItem(i)->data(0, NumberRole).toInt());
    return out;
}

void SizeCleanSessionDialog::appendLog(const QString &line)
{
    activityLog.append(line);
    ++logLineCount;
}

void SizeCleanSessionDialog::showEvent(QShowEvent *event)
{
    QDialog::showEvent(event);
    // A window restored from its minimized state is not a new showing.
    if (event->spontaneous())
        return;
    if (const QScreen *screen = QGuiApplication::primaryScreen()) {
        const QRect area = screen->availableGeometry();
        QSize kept;
        if (!m_sizeFile.isEmpty() && PositionFile(m_sizeFile).readSize(kSizeSection, &kept))
            resize(kept.boundedTo(area.size()).expandedTo(minimumSize()));
        move(area.center() - rect().center());
    }
    // FormActivate: one start per modal showing.
    guarded([this] { startSession(); });
}

void SizeCleanSessionDialog::startSession()
{
    // The last session is still ending (its QUIT waits for a request, or is under way): the
    // new one starts when it has ended, so the step counts begin from a closed connection.
    if (client->busy() || client->connected() || m_quitWhenIdle) {
        m_startWhenIdle = true;
        m_closing = false;
        setStatusText(QStringLiteral("Wait a moment, please..."));
        if (!client->busy() && !m_quitWhenIdle)
            quitSession();
        return;
    }
    m_startWhenIdle = false;
    // Nothing of the last session's list building, deletion or preview carries over.
    buildTimer->stop();
    autoDeleteTimer->stop();
    previewTimer->stop();
    m_listing.clear();
    m_sessionUids.clear();
    m_uidlRunning = false;
    m_buildDue = false;
    m_changed = false;
    m_unchecked = false;
    m_pendingDelete.reset();
    m_pendingCopy.reset();
    m_copies.reset();
    if (m_owner.deletedStore) {
        const BinSettings settings = BinSettings::load();
        m_copies = std::make_unique<CopyKeeper>(DeletionFlow::BySize,
                                                DeletedAccount{QString(), host, userName}, settings,
                                                settings.keepCopies, m_owner.deletedStore);
        m_copies->begin();
    }
    m_refused.clear();
    m_deletedAccepted = 0;
    m_notice = std::move(m_nextNotice);
    m_nextNotice = nullptr;
    m_closing = false;

    logLineCount = 0;
    activityLog.clear();
    setStatusText(QStringLiteral("Wait a moment, please..."));
    stepTimer->start();
}

bool SizeCleanSessionDialog::runRequest(Pop3RequestClient::Request request, const QString &name)
{
    qint64 number = 0;
    if (!wholeNumber(messageNumber, &number))
        return false;
    client->Host = host;
    client->Port = port;
    client->UserName = userName;
    client->PassWord = password;
    client->MsgNum = int(number);
    requestInfo = name + QStringLiteral(" started");

    bool accepted = false;
    switch (request) {
    case Pop3RequestClient::RequestConnect:
        accepted = client->Connect();
        break;
    case Pop3RequestClient::RequestUser:
        accepted = client->User();
        break;
    case Pop3RequestClient::RequestPass:
        accepted = client->Pass();
        break;
    case Pop3RequestClient::RequestQuit:
        accepted = client->Quit();
        break;
    case Pop3RequestClient::RequestList:
        accepted = client->List();
        break;
    case Pop3RequestClient::RequestTop:
        accepted = client->Top();
        break;
    case Pop3RequestClient::RequestDele:
        accepted = client->Dele();
        break;
    case Pop3RequestClient::RequestUidl:
        accepted = client->Uidl();
        break;
    case Pop3RequestClient::RequestCopy:
        accepted = client->Copy(m_copyCommand, m_copyBound);
        break;
    }
    requestInfo = accepted
                      ? name + QStringLiteral(" ok")
                      : name + QStringLiteral(" failed (") + client->errorText() + QLatin1Char(')');
    return accepted;
}

void SizeCleanSessionDialog::connectToServer()
{
    runRequest(Pop3RequestClient::RequestConnect, QStringLiteral("Connect"));
}

void SizeCleanSessionDialog::sendUser()
{
    runRequest(Pop3RequestClient::RequestUser, QStringLiteral("User"));
}

void SizeCleanSessionDialog::sendPass()
{
    runRequest(Pop3RequestClient::RequestPass, QStringLiteral("Pass"));
}

void SizeCleanSessionDialog::listAll()
{
    messageNumber = QStringLiteral("0");
    runRequest(Pop3RequestClient::RequestList, QStringLiteral("List All"));
}

void SizeCleanSessionDialog::deleteMessage()
{
    runRequest(Pop3RequestClient::RequestDele, QStringLiteral("Delete"));
}

void SizeCleanSessionDialog::quitSession()
{
    runRequest(Pop3RequestClient::RequestQuit, QStringLiteral("Quit"));
}

void SizeCleanSessionDialog::stepTick()
{
    switch (logLineCount) {
    case 0:
        connectToServer();
        break;
    case 2:
        sendUser();
        break;
    case 5:
        sendPass();
        break;
    case 8:
        listAll();
        break;
    default:
        break;
    }
}

bool SizeCleanSessionDialog::wantUidl() const
{
    for (const SizeCleanMessage &m : m_messages) {
        if (!m.uid.isEmpty())
            return true;
    }
    return false;
}

void SizeCleanSessionDialog::onRequestDone(int request, int error)
{
    appendLog(QStringLiteral("Request Done Rq=") + QString::number(request) +
              QStringLiteral(" Error=") + QString::number(error));

    switch (request) {
    case Pop3RequestClient::RequestList:
        requestInfo = QStringLiteral("List ok, ") + QString::number(client->MsgNum) +
                      QStringLiteral(" message ") + QString::number(client->MsgSize) +
                      QStringLiteral(" bytes");
        // The ids tell whether the numbers still name the messages the headers came from.
        if (error == 0 && !ending() && wantUidl())
            m_uidlRunning = client->Uidl();
        break;
    case Pop3RequestClient::RequestUidl:
        m_uidlRunning = false;
        if (error != 0)
            m_sessionUids.clear();
        if (m_buildDue) {
            m_buildDue = false;
            if (!ending())
                buildList();
        }
        break;
    case Pop3RequestClient::RequestDele:
        if (m_pendingDelete) {
            const PendingDelete p = *m_pendingDelete;
            m_pendingDelete.reset();
            const QString number = QString::number(p.number);
            if (error == 0) {
                ++m_deletedAccepted;
                delete entryFor(p.number);
                // Nothing stays selected: a second "Delete message" must not take an entry the
                // user never chose.
                messageList->selectionModel()->clear();
                setStatusText(p.automatic
                                  ? QStringLiteral("Message ") + number + QStringLiteral(" deleted")
                                  : QStringLiteral("OK message ") + number +
                                        QStringLiteral(" deleted"));
            } else {
                m_refused.insert(p.number);
                setStatusText(QStringLiteral("Message ") + number + QStringLiteral(" not deleted"));
            }
            if (p.automatic && !ending() && error != Pop3RequestClient::ErrorFailed)
                autoDeleteTimer->start();
            if (error == Pop3RequestClient::ErrorFailed)
                deletionsLost(QStringLiteral("the connection was lost"));
        }
        break;
    case Pop3RequestClient::RequestCopy:
        onCopyDone(error);
        break;
    case Pop3RequestClient::RequestQuit:
        finishCopies(error == 0);
        if (error != 0) {
            deletionsLost(QStringLiteral("the server did not accept QUIT"));
        } else {
            const int committed = m_deletedAccepted;
            m_deletedAccepted = 0;
            if (m_notice && committed > 0)
                guarded([&] { m_notice(committed); });
        }
        m_notice = nullptr;
        if (m_startWhenIdle && isVisible())
            startSession();
        return;
    default:
        if (error == Pop3RequestClient::ErrorFailed)
            deletionsLost(QStringLiteral("the connection was lost"));
        break;
    }

    if (m_quitWhenIdle && !client->busy()) {
        m_quitWhenIdle = false;
        quitSession();
    }
}

void SizeCleanSessionDialog::requestDeletion(int number, bool automatic)
{
    messageNumber = QString::number(number);
    if (!m_copies) {
        if (runRequest(Pop3RequestClient::RequestDele, QStringLiteral("Delete")))
            m_pendingDelete = PendingDelete{number, automatic};
        return;
    }
    KeptMessage details;
    details.number = number;
    for (const Listed &l : std::as_const(m_listing))
        if (l.number == number)
            details.size = l.octets;
    qint64 limit = 0;
    details.why = automatic && m_owner.limitText && wholeNumber(m_owner.limitText(), &limit)
                      ? QStringLiteral("size %1 KB, limit %2 KB")
                            .arg(std::max<qint64>(0, details.size) / 1024)
                            .arg(limit)
                      : QStringLiteral("deleted by hand in the session window");
    m_copies->setFlow(automatic ? DeletionFlow::BySize : DeletionFlow::ByHand);
    if (!m_copies->usable()) {
        m_copies->copyFailed(number, m_copies->problem());
        keptWithoutCopy(number, automatic);
        return;
    }
    if (!m_copies->copies()) {
        // Copies off: the row alone, then the DELE.
        if (m_copies->keepLogOnly(details) && !m_copies->commit().isEmpty()) {
            if (runRequest(Pop3RequestClient::RequestDele, QStringLiteral("Delete")))
                m_pendingDelete = PendingDelete{number, automatic};
        } else {
            keptWithoutCopy(number, automatic);
        }
        return;
    }
    const CopyKeeper::Fetch fetch = m_copies->fetchFor(details.size);
    m_copyCommand = m_copies->fetchCommand(number, details.size);
    m_copyBound =
        fetch == CopyKeeper::Fetch::Whole ? details.size * 2 + 64 * 1024 : 16 * 1024 * 1024;
    if (runRequest(Pop3RequestClient::RequestCopy, QStringLiteral("Copy")))
        m_pendingCopy = PendingCopy{details, automatic, fetch};
}

void SizeCleanSessionDialog::onCopyDone(int error)
{
    if (!m_pendingCopy)
        return;
    const PendingCopy p = *m_pendingCopy;
    m_pendingCopy.reset();
    const int number = p.details.number;
    if (error != 0) {
        m_copies->copyFailed(number, QStringLiteral("The server did not send message %1 for its "
                                                    "copy")
                                         .arg(number));
        keptWithoutCopy(number, p.automatic);
        if (error == Pop3RequestClient::ErrorFailed)
            deletionsLost(QStringLiteral("the connection was lost"));
        return;
    }
    // DELE only once the copy is on disk and its row committed.
    if (!m_copies->keepCopy(p.details, client->CopyBody, p.fetch) || m_copies->commit().isEmpty()) {
        keptWithoutCopy(number, p.automatic);
        return;
    }
    if (ending())
        return;
    messageNumber = QString::number(number);
    if (runRequest(Pop3RequestClient::RequestDele, QStringLiteral("Delete")))
        m_pendingDelete = PendingDelete{number, p.automatic};
}

void SizeCleanSessionDialog::keptWithoutCopy(int number, bool automatic)
{
    // Not tried again automatically: the next pass goes on with the others.
    m_refused.insert(number);
    setStatusText(QStringLiteral("Message ") + QString::number(number) +
                  QStringLiteral(" kept: no copy could be made"));
    if (automatic && !ending())
        autoDeleteTimer->start();
}

void SizeCleanSessionDialog::finishCopies(bool committed)
{
    if (!m_copies)
        return;
    m_copies->finish(committed, m_refused);
    const QString report = m_copies->keptReport();
    m_copies.reset();
    if (!report.isEmpty() && m_owner.reportError)
        m_owner.reportError(report);
}

void SizeCleanSessionDialog::onConnectionLost()
{
    deletionsLost(QStringLiteral("the connection was lost"));
}

void SizeCleanSessionDialog::deletionsLost(const QString &why)
{
    // The server keeps this session's messages: their rows say so.
    finishCopies(false);
    if (m_deletedAccepted == 0)
        return;
    const QString text = QStringLiteral("The deleted messages were not removed from the server (") +
                         why + QStringLiteral("): ") + QString::number(m_deletedAccepted) +
                         QStringLiteral(" message(s) stay in the mailbox.");
    m_deletedAccepted = 0;
    setStatusText(text);
    if (m_owner.reportError)
        m_owner.reportError(text);
}

void SizeCleanSessionDialog::buildTick()
{
    buildTimer->stop();
    if (m_uidlRunning) {
        m_buildDue = true; // built when the ids have come in
        return;
    }
    buildList();
}

void SizeCleanSessionDialog::buildList()
{
    // With ids on both sides each entry takes the record of the message with its id, and
    // any number that now names another message marks the mailbox as changed.
    QMap<QByteArray, SizeCleanMessage> byUid;
    const bool withIds = !m_sessionUids.isEmpty() && wantUidl();
    if (withIds) {
        for (const SizeCleanMessage &m : m_messages) {
            if (!m.uid.isEmpty())
                byUid.insert(m.uid, m);
        }
    }
    // Without ids, fewer messages than the headers were read of means numbers have moved:
    // a number's old lines would label another message, so entries show none.
    const bool shifted = !withIds && m_listing.size() < m_messages.size();
    m_changed = shifted;
    // The first half had ids but this session got none (UIDL refused, lost or unreadable):
    // whether the numbers still name the same messages is not known.
    m_unchecked = !withIds && wantUidl() && !m_listing.isEmpty();
    for (const Listed &l : m_listing) {
        SizeCleanMessage record;
        if (withIds) {
            const QByteArray uid = m_sessionUids.value(l.number);
            record = byUid.value(uid);
            const auto then = m_messages.constFind(l.number);
            if (uid.isEmpty() || (then != m_messages.constEnd() && then->uid != uid))
                m_changed = true;
        } else if (!shifted) {
            record = m_messages.value(l.number);
        }
        auto *item = new QTreeWidgetItem(messageList);
        const QString caption = l.line + QLatin1Char(' ') + plainText(record.from) +
                                QLatin1Char(' ') + plainText(record.subject);
        item->setText(0, caption);
        item->setToolTip(0, caption);
        item->setData(0, NumberRole, l.number);
        item->setData(0, SizeRole, l.octets / 1024);
    }
    setStatusText(QStringLiteral("You have ") + QString::number(messageList->topLevelItemCount()) +
                  QStringLiteral(" messages"));
    autoDeleteTimer->start();
}

void SizeCleanSessionDialog::autoDeleteTick()
{
    autoDeleteTimer->stop();
    if (!m_owner.autoDelete || !m_owner.autoDelete() || ending())
        return;
    if (m_changed) {
        setStatusText(QStringLiteral("The mailbox changed since its headers were read: "
                                     "no automatic deletion"));
        return;
    }
    if (m_unchecked) {
        setStatusText(QStringLiteral("The mailbox could not be checked against its headers: "
                                     "no automatic deletion"));
        return;
    }
    qint64 limit = 0;
    if (!m_owner.limitText || !wholeNumber(m_owner.limitText(), &limit))
        return;
    if (m_pendingDelete || m_pendingCopy || client->busy()) {
        autoDeleteTimer->start(); // another request first; scan again at the next tick
        return;
    }
    for (int i = 0; i < messageList->topLevelItemCount(); ++i) {
        const QTreeWidgetItem *item = messageList->topLevelItem(i);
        const int number = item->data(0, NumberRole).toInt();
        if (item->data(0, SizeRole).toLongLong() < limit || m_refused.contains(number))
            continue;
        messageNumber = QString::number(number);
        requestDeletion(number, true);
        return;
    }
}

void SizeCleanSessionDialog::previewTick()
{
    previewTimer->stop();
    if (m_preview && !ending())
        m_preview->exec();
}

QTreeWidgetItem *SizeCleanSessionDialog::entryFor(int number) const
{
    for (int i = 0; i < messageList->topLevelItemCount(); ++i) {
        QTreeWidgetItem *item = messageList->topLevelItem(i);
        if (item->data(0, NumberRole).toInt() == number)
            return item;
    }
    return nullptr;
}

QTreeWidgetItem *SizeCleanSessionDialog::selectedEntry() const
{
    const QList<QTreeWidgetItem *> selected = messageList->selectedItems();
    return selected.isEmpty() ? nullptr : selected.first();
}

void SizeCleanSessionDialog::contextMenuAboutToShow()
{
    deleteMessageAction->setEnabled(true);
    previewMessageAction->setEnabled(true);
    if (messageList->topLevelItemCount() == 0 || !selectedEntry()) {
        deleteMessageAction->setEnabled(false);
        previewMessageAction->setEnabled(false);
    }
}

void SizeCleanSessionDialog::deleteSelected()
{
    const QTreeWidgetItem *item = selectedEntry();
    if (!item || m_pendingDelete || m_pendingCopy)
        return;
    const int number = item->data(0, NumberRole).toInt();
    messageNumber = QString::number(number);
    requestDeletion(number, false);
}

void SizeCleanSessionDialog::previewSelected()
{
    const QTreeWidgetItem *item = selectedEntry();
    if (!item)
        return;
    setStatusText(QStringLiteral("Wait a moment, please"));
    messageNumber = QString::number(item->data(0, NumberRole).toInt());
    activityLog.clear();
    runRequest(Pop3RequestClient::RequestTop, QStringLiteral("Top"));
    previewTimer->start();
}

void SizeCleanSessionDialog::done(int result)
{
    if (isVisible() && !m_sizeFile.isEmpty())
        PositionFile(m_sizeFile).writeSize(kSizeSection, size());
    // FormCloseQuery: the session ends with QUIT once the request in progress is done.
    if (isVisible() && !m_closing) {
        m_closing = true;
        stepTimer->stop();
        buildTimer->stop();
        autoDeleteTimer->stop();
        previewTimer->stop();
        guarded([this] {
            if (client->busy())
                m_quitWhenIdle = true;
            else
                quitSession();
        });
    }
    QDialog::done(result);
}
