#pragma once

#include <QObject>
#include <QString>

class QLocalServer;

// One running instance per user. The first start listens on a local socket named per user
// (in XDG_RUNTIME_DIR when set, else the temporary folder with the user id); a later start
// finds it, asks it to come to the front and ends. Nothing else passes between the two: a
// second start's arguments are ignored.
class SingleInstance : public QObject
{
    Q_OBJECT
public:
    explicit SingleInstance(const QString &serverName = defaultServerName(),
                            QObject *parent = nullptr);
    ~SingleInstance() override;

    static QString defaultServerName();

    // True when another instance runs: it has been told to come to the front. Otherwise this
    // process now owns the name (a stale socket of a crashed instance is taken over) and
    // emits raiseRequested when a later start knocks.
    bool anotherInstanceRunning();

signals:
    void raiseRequested();

private:
    bool knock();
    QString m_name;
    QLocalServer *m_server = nullptr;
};
