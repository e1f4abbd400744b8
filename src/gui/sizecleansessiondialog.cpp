#include "gui/sizecleansessiondialog.h"

#include "gui/messagepreview.h"

#include "filter/guard.h"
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

TPOP3ExcercizerForm::TPOP3ExcercizerForm(QWidget *parent) : TPOP3ExcercizerForm(Intervals(), parent)
{
}

TPOP3ExcercizerForm::TPOP3ExcercizerForm(const Intervals &intervals, QWidget *parent)
    : QDialog(parent, Qt::Dialog | Qt::CustomizeWindowHint | Qt::WindowTitleHint |
                          Qt::WindowSystemMenuHint | Qt::WindowMinimizeButtonHint |
                          Qt::WindowCloseButtonHint),
      Pop3Client(new Pop3RequestClient(this)), ListBox1(new QTreeWidget(this)),
      StatusBar1(new QStatusBar(this)), PopupMenu1(new QMenu(this)), Timer1(new QTimer(this)),
      Timer2(new QTimer(this)), Timer3(new QTimer(this)), Timer4(new QTimer(this)),
      m_panel0(new QLabel(this))
{
    setObjectName(QStringLiteral("POP3ExcercizerForm"));
    setWindowTitle(QStringLiteral("Quell Mail"));
    setModal(true);
    setFixedSize(563, 281);

    ListBox1->setObjectName(QStringLiteral("ListBox1"));
    ListBox1->setColumnCount(1);
    ListBox1->setHeaderLabels({QStringLiteral("Messages:")});
    ListBox1->header()->setStretchLastSection(false);
    ListBox1->setColumnWidth(0, 1000);
    ListBox1->setRootIsDecorated(false);
    ListBox1->setSelectionMode(QAbstractItemView::SingleSelection);
    ListBox1->setSelectionBehavior(QAbstractItemView::SelectRows);
    ListBox1->setEditTriggers(QAbstractItemView::NoEditTriggers);
    ListBox1->setContextMenuPolicy(Qt::CustomContextMenu);
    QFont font(QStringLiteral("MS Sans Serif"));
    font.setPixelSize(13);
    font.setBold(true);
    ListBox1->setFont(font);

    StatusBar1->setObjectName(QStringLiteral("StatusBar1"));
    StatusBar1->setSizeGripEnabled(false);
    m_panel0->setObjectName(QStringLiteral("StatusPanel0"));
    m_panel0->setTextFormat(Qt::PlainText);
    StatusBar1->addWidget(m_panel0, 1);

    PopupMenu1->setObjectName(QStringLiteral("PopupMenu1"));
    Deletemessage1 = PopupMenu1->addAction(QStringLiteral("Delete message"));
    Deletemessage1->setObjectName(QStringLiteral("Deletemessage1"));
    N1 = PopupMenu1->addSeparator();
    N1->setObjectName(QStringLiteral("N1"));
    Previewmessage1 = PopupMenu1->addAction(QStringLiteral("Preview message"));
    Previewmessage1->setObjectName(QStringLiteral("Previewmessage1"));

    auto *layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
    layout->addWidget(ListBox1, 1);
    layout->addWidget(StatusBar1);

    Timer1->setObjectName(QStringLiteral("Timer1"));
    Timer2->setObjectName(QStringLiteral("Timer2"));
    Timer3->setObjectName(QStringLiteral("Timer3"));
    Timer4->setObjectName(QStringLiteral("Timer4"));
    Timer1->setInterval(intervals.step);
    Timer2->setInterval(intervals.build);
    Timer3->setInterval(intervals.autoDelete);
    Timer4->setInterval(intervals.preview);
    connect(Timer1, &QTimer::timeout, this, [this] { guarded([this] { Timer1Timer(); }); });
    connect(Timer2, &QTimer::timeout, this, [this] { guarded([this] { Timer2Timer(); }); });
    connect(Timer3, &QTimer::timeout, this, [this] { guarded([this] { Timer3Timer(); }); });
    connect(Timer4, &QTimer::timeout, this, [this] { guarded([this] { Timer4Timer(); }); });

    connect(ListBox1, &QWidget::customContextMenuRequested, this, [this](const QPoint &pos) {
        PopupMenu1->popup(ListBox1->viewport()->mapToGlobal(pos));
    });
    connect(PopupMenu1, &QMenu::aboutToShow, this,
            [this] { guarded([this] { PopupMenu1Popup(); }); });
    connect(Deletemessage1, &QAction::triggered, this,
            [this] { guarded([this] { Deletemessage1Click(); }); });
    connect(Previewmessage1, &QAction::triggered, this,
            [this] { guarded([this] { Previewmessage1Click(); }); });

    Pop3RequestClient *c = Pop3Client;
    connect(c, &Pop3RequestClient::Display, this, [this](const QString &line) { appendLog(line); });
    connect(c, &Pop3RequestClient::ListBegin, this, [this] {
        m_listing.clear();
        appendLog(QStringLiteral("*** List begin ***"));
    });
    connect(c, &Pop3RequestClient::ListLine, this, [this] {
        const QString line = QStringLiteral("No. ") + QString::number(Pop3Client->MsgNum) +
                             QStringLiteral(" Size ") +
                             QString::number(Pop3Client->MsgSize / 1024) + QStringLiteral(" KB");
        m_listing.append({Pop3Client->MsgNum, Pop3Client->MsgSize, line});
        appendLog(line);
    });
    connect(c, &Pop3RequestClient::ListEnd, this, [this] {
        appendLog(QStringLiteral("*** List End ***"));
        if (!ending())
            Timer2->start();
    });
    connect(c, &Pop3RequestClient::UidlBegin, this, [this] { m_sessionUids.clear(); });
    connect(c, &Pop3RequestClient::UidlLine, this,
            [this] { m_sessionUids.insert(Pop3Client->MsgNum, Pop3Client->MsgUidl); });
    connect(c, &Pop3RequestClient::MessageBegin, this, [this] {
        appendLog(QStringLiteral("*** Message ") + QString::number(Pop3Client->MsgNum) +
                  QStringLiteral(" begin ***"));
    });
    connect(c, &Pop3RequestClient::MessageLine, this,
            [this] { appendLog(plainText(Pop3Client->LastResponse)); });
    connect(c, &Pop3RequestClient::MessageEnd, this, [this] {
        appendLog(QStringLiteral("*** Message ") + QString::number(Pop3Client->MsgNum) +
                  QStringLiteral(" end ***"));
    });
    connect(c, &Pop3RequestClient::RequestDone, this,
            [this](int request, int error) { guarded([&] { onRequestDone(request, error); }); });
    connect(c, &Pop3RequestClient::ConnectionLost, this,
            [this] { guarded([this] { onConnectionLost(); }); });
}

TPOP3ExcercizerForm::~TPOP3ExcercizerForm() = default;

QString TPOP3ExcercizerForm::statusText() const
{
    return m_panel0->text();
}

void TPOP3ExcercizerForm::setStatusText(const QString &text)
{
    m_panel0->setText(text);
    emit statusTextChanged(text);
}

void TPOP3ExcercizerForm::clearEntries()
{
    ListBox1->clear();
}

QList<int> TPOP3ExcercizerForm::entryNumbers() const
{
    QList<int> out;
    for (int i = 0; i < ListBox1->topLevelItemCount(); ++i)
        out.append(ListBox1->topLevelItem(i)->data(0, NumberRole).toInt());
    return out;
}

void TPOP3ExcercizerForm::appendLog(const QString &line)
{
    DisplayMemo.append(line);
    ++LogLineCount; // DisplayMemoChange
}

void TPOP3ExcercizerForm::showEvent(QShowEvent *event)
{
    QDialog::showEvent(event);
    // A window restored from its minimized state is not a new showing.
    if (event->spontaneous())
        return;
    if (const QScreen *screen = QGuiApplication::primaryScreen()) {
        const QRect area = screen->availableGeometry();
        move(area.center() - rect().center());
    }
    // FormActivate: one start per modal showing.
    guarded([this] { Button1Click(); });
}

void TPOP3ExcercizerForm::Button1Click()
{
    // The last session is still ending (its QUIT waits for a request, or is under way): the
    // new one starts when it has ended, so the step counts begin from a closed connection.
    if (Pop3Client->busy() || Pop3Client->connected() || m_quitWhenIdle) {
        m_startWhenIdle = true;
        m_closing = false;
        setStatusText(QStringLiteral("Wait a moment, please..."));
        if (!Pop3Client->busy() && !m_quitWhenIdle)
            QuittButtonClick();
        return;
    }
    m_startWhenIdle = false;
    // Nothing of the last session's list building, deletion or preview carries over.
    Timer2->stop();
    Timer3->stop();
    Timer4->stop();
    m_listing.clear();
    m_sessionUids.clear();
    m_uidlRunning = false;
    m_buildDue = false;
    m_changed = false;
    m_unchecked = false;
    m_pendingDelete.reset();
    m_refused.clear();
    m_deletedAccepted = 0;
    m_notice = std::move(m_nextNotice);
    m_nextNotice = nullptr;
    m_closing = false;

    LogLineCount = 0;
    DisplayMemo.clear();
    setStatusText(QStringLiteral("Wait a moment, please..."));
    Timer1->start();
}

bool TPOP3ExcercizerForm::RunRequest(Pop3RequestClient::Request request, const QString &name)
{
    qint64 number = 0;
    if (!wholeNumber(MsgNumEdit, &number))
        return false;
    Pop3Client->Host = HostEdit;
    Pop3Client->Port = PortEdit;
    Pop3Client->UserName = UserNameEdit;
    Pop3Client->PassWord = PassWordEdit;
    Pop3Client->MsgNum = int(number);
    InfoLabel = name + QStringLiteral(" started");

    bool accepted = false;
    switch (request) {
    case Pop3RequestClient::RequestConnect:
        accepted = Pop3Client->Connect();
        break;
    case Pop3RequestClient::RequestUser:
        accepted = Pop3Client->User();
        break;
    case Pop3RequestClient::RequestPass:
        accepted = Pop3Client->Pass();
        break;
    case Pop3RequestClient::RequestQuit:
        accepted = Pop3Client->Quit();
        break;
    case Pop3RequestClient::RequestList:
        accepted = Pop3Client->List();
        break;
    case Pop3RequestClient::RequestTop:
        accepted = Pop3Client->Top();
        break;
    case Pop3RequestClient::RequestDele:
        accepted = Pop3Client->Dele();
        break;
    case Pop3RequestClient::RequestUidl:
        accepted = Pop3Client->Uidl();
        break;
    }
    InfoLabel =
        accepted ? name + QStringLiteral(" ok")
                 : name + QStringLiteral(" failed (") + Pop3Client->errorText() + QLatin1Char(')');
    return accepted;
}

void TPOP3ExcercizerForm::ConnectButtonClick()
{
    RunRequest(Pop3RequestClient::RequestConnect, QStringLiteral("Connect"));
}

void TPOP3ExcercizerForm::UserButtonClick()
{
    RunRequest(Pop3RequestClient::RequestUser, QStringLiteral("User"));
}

void TPOP3ExcercizerForm::PassButtonClick()
{
    RunRequest(Pop3RequestClient::RequestPass, QStringLiteral("Pass"));
}

void TPOP3ExcercizerForm::ListAllButtonClick()
{
    MsgNumEdit = QStringLiteral("0");
    RunRequest(Pop3RequestClient::RequestList, QStringLiteral("List All"));
}

void TPOP3ExcercizerForm::DeleteButtonClick()
{
    RunRequest(Pop3RequestClient::RequestDele, QStringLiteral("Delete"));
}

void TPOP3ExcercizerForm::QuittButtonClick()
{
    RunRequest(Pop3RequestClient::RequestQuit, QStringLiteral("Quit"));
}

void TPOP3ExcercizerForm::Timer1Timer()
{
    switch (LogLineCount) {
    case 0:
        ConnectButtonClick();
        break;
    case 2:
        UserButtonClick();
        break;
    case 5:
        PassButtonClick();
        break;
    case 8:
        ListAllButtonClick();
        break;
    default:
        break;
    }
}

bool TPOP3ExcercizerForm::wantUidl() const
{
    for (const SizeCleanMessage &m : m_messages) {
        if (!m.uid.isEmpty())
            return true;
    }
    return false;
}

void TPOP3ExcercizerForm::onRequestDone(int request, int error)
{
    appendLog(QStringLiteral("Request Done Rq=") + QString::number(request) +
              QStringLiteral(" Error=") + QString::number(error));

    switch (request) {
    case Pop3RequestClient::RequestList:
        InfoLabel = QStringLiteral("List ok, ") + QString::number(Pop3Client->MsgNum) +
                    QStringLiteral(" message ") + QString::number(Pop3Client->MsgSize) +
                    QStringLiteral(" bytes");
        // The ids tell whether the numbers still name the messages the headers came from.
        if (error == 0 && !ending() && wantUidl())
            m_uidlRunning = Pop3Client->Uidl();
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
                setStatusText(p.automatic
                                  ? QStringLiteral("Message ") + number + QStringLiteral(" deleted")
                                  : QStringLiteral("OK message ") + number +
                                        QStringLiteral(" deleted"));
            } else {
                m_refused.insert(p.number);
                setStatusText(QStringLiteral("Message ") + number + QStringLiteral(" not deleted"));
            }
            if (p.automatic && !ending() && error != Pop3RequestClient::ErrorFailed)
                Timer3->start();
            if (error == Pop3RequestClient::ErrorFailed)
                deletionsLost(QStringLiteral("the connection was lost"));
        }
        break;
    case Pop3RequestClient::RequestQuit:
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
            Button1Click();
        return;
    default:
        if (error == Pop3RequestClient::ErrorFailed)
            deletionsLost(QStringLiteral("the connection was lost"));
        break;
    }

    if (m_quitWhenIdle && !Pop3Client->busy()) {
        m_quitWhenIdle = false;
        QuittButtonClick();
    }
}

void TPOP3ExcercizerForm::onConnectionLost()
{
    deletionsLost(QStringLiteral("the connection was lost"));
}

void TPOP3ExcercizerForm::deletionsLost(const QString &why)
{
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

void TPOP3ExcercizerForm::Timer2Timer()
{
    Timer2->stop();
    if (m_uidlRunning) {
        m_buildDue = true; // built when the ids have come in
        return;
    }
    buildList();
}

void TPOP3ExcercizerForm::buildList()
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
            const auto then = m_messages.constFind(quint16(l.number));
            if (uid.isEmpty() || (then != m_messages.constEnd() && then->uid != uid))
                m_changed = true;
        } else if (!shifted) {
            record = m_messages.value(quint16(l.number));
        }
        auto *item = new QTreeWidgetItem(ListBox1);
        item->setText(0, l.line + QLatin1Char(' ') + plainText(record.from) + QLatin1Char(' ') +
                             plainText(record.subject));
        item->setData(0, NumberRole, l.number);
        item->setData(0, SizeRole, l.octets / 1024);
    }
    setStatusText(QStringLiteral("You have ") + QString::number(ListBox1->topLevelItemCount()) +
                  QStringLiteral(" messages"));
    Timer3->start();
}

void TPOP3ExcercizerForm::Timer3Timer()
{
    Timer3->stop();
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
    if (m_pendingDelete || Pop3Client->busy()) {
        Timer3->start(); // another request first; scan again at the next tick
        return;
    }
    for (int i = 0; i < ListBox1->topLevelItemCount(); ++i) {
        const QTreeWidgetItem *item = ListBox1->topLevelItem(i);
        const int number = item->data(0, NumberRole).toInt();
        if (item->data(0, SizeRole).toLongLong() < limit || m_refused.contains(number))
            continue;
        MsgNumEdit = QString::number(number);
        if (RunRequest(Pop3RequestClient::RequestDele, QStringLiteral("Delete")))
            m_pendingDelete = PendingDelete{number, true};
        return;
    }
}

void TPOP3ExcercizerForm::Timer4Timer()
{
    Timer4->stop();
    if (m_preview && !ending())
        m_preview->exec();
}

QTreeWidgetItem *TPOP3ExcercizerForm::entryFor(int number) const
{
    for (int i = 0; i < ListBox1->topLevelItemCount(); ++i) {
        QTreeWidgetItem *item = ListBox1->topLevelItem(i);
        if (item->data(0, NumberRole).toInt() == number)
            return item;
    }
    return nullptr;
}

QTreeWidgetItem *TPOP3ExcercizerForm::selectedEntry() const
{
    const QList<QTreeWidgetItem *> selected = ListBox1->selectedItems();
    return selected.isEmpty() ? nullptr : selected.first();
}

void TPOP3ExcercizerForm::PopupMenu1Popup()
{
    Deletemessage1->setEnabled(true);
    Previewmessage1->setEnabled(true);
    if (ListBox1->topLevelItemCount() == 0 || !selectedEntry()) {
        Deletemessage1->setEnabled(false);
        Previewmessage1->setEnabled(false);
    }
}

void TPOP3ExcercizerForm::Deletemessage1Click()
{
    const QTreeWidgetItem *item = selectedEntry();
    if (!item || m_pendingDelete)
        return;
    const int number = item->data(0, NumberRole).toInt();
    MsgNumEdit = QString::number(number);
    if (RunRequest(Pop3RequestClient::RequestDele, QStringLiteral("Delete")))
        m_pendingDelete = PendingDelete{number, false};
}

void TPOP3ExcercizerForm::Previewmessage1Click()
{
    const QTreeWidgetItem *item = selectedEntry();
    if (!item)
        return;
    setStatusText(QStringLiteral("Wait a moment, please"));
    MsgNumEdit = QString::number(item->data(0, NumberRole).toInt());
    DisplayMemo.clear();
    RunRequest(Pop3RequestClient::RequestTop, QStringLiteral("Top"));
    Timer4->start();
}

void TPOP3ExcercizerForm::done(int result)
{
    // FormCloseQuery: the session ends with QUIT once the request in progress is done.
    if (isVisible() && !m_closing) {
        m_closing = true;
        Timer1->stop();
        Timer2->stop();
        Timer3->stop();
        Timer4->stop();
        guarded([this] {
            if (Pop3Client->busy())
                m_quitWhenIdle = true;
            else
                QuittButtonClick();
        });
    }
    QDialog::done(result);
}
