#pragma once

#include "oauth/secretstore.h"

#include <QList>
#include <QMap>
#include <QPointer>
#include <QTimer>

// A keyring in memory behind SecretStore's job seam. Jobs answer at once, or, while held, only
// when the test releases them, in the order they were started, as the Secret Service answers
// over one D-Bus connection: a late answer after the store's time-out, on demand.
class FakeKeyring
{
public:
    struct Call
    {
        SecretJob::Kind kind;
        QString key;
    };

    FakeKeyring()
    {
        SecretStore::instance().setJobFactory([this](SecretJob::Kind kind, const QString &service,
                                                     const QString &key, const QByteArray &data) {
            auto *job = new Job(this, kind, service + QLatin1Char('/') + key, data);
            calls.append({kind, service + QLatin1Char('/') + key});
            return job;
        });
    }
    ~FakeKeyring()
    {
        SecretStore::instance().setJobFactory({});
        SecretStore::instance().setTimeout(SecretStore::kDefaultTimeoutMs);
    }

    // Jobs started from now on wait for release().
    bool hold = false;
    // Every job fails as a keyring without a usable collection does.
    bool broken = false;
    QMap<QString, QByteArray> entries; // "service/key" -> secret
    QList<Call> calls;

    // Answers every held job, oldest first.
    void release()
    {
        const QList<QPointer<SecretJob>> held = m_held;
        m_held.clear();
        for (const QPointer<SecretJob> &job : held)
            if (job)
                static_cast<Job *>(job.data())->answer();
    }
    int held() const { return int(m_held.size()); }

private:
    class Job : public SecretJob
    {
    public:
        Job(FakeKeyring *ring, Kind kind, QString entry, QByteArray secret)
            : m_ring(ring), m_kind(kind), m_entry(std::move(entry)), m_secret(std::move(secret))
        {
        }
        void start() override
        {
            if (m_ring->hold)
                m_ring->m_held.append(this);
            else
                QTimer::singleShot(0, this, [this] { answer(); });
        }
        void answer()
        {
            if (m_ring->broken) {
                outcome = Outcome::Failed;
                why = QStringLiteral("Object does not exist at path");
            } else if (m_kind == Kind::Write) {
                m_ring->entries.insert(m_entry, m_secret);
                outcome = Outcome::Done;
            } else if (!m_ring->entries.contains(m_entry)) {
                outcome = Outcome::NotFound;
            } else {
                data = m_ring->entries.value(m_entry);
                if (m_kind == Kind::Delete)
                    m_ring->entries.remove(m_entry);
                outcome = Outcome::Done;
            }
            emit finished();
        }

    private:
        FakeKeyring *m_ring;
        Kind m_kind;
        QString m_entry;
        QByteArray m_secret;
    };

    QList<QPointer<SecretJob>> m_held;
};
