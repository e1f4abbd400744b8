#pragma once

#include <QByteArray>
#include <QString>

#include <functional>

// The yardstick for the cleaning benchmarks: a bare POP3 client that keeps every command in
// flight. One write of USER, PASS and STAT; one write of every "TOP n 0"; one write of every
// DELE and QUIT. No CAPA, no checks beyond what it needs; it assumes the server pipelines.
// Plain or TLS from the first byte (certificate checked against caFile). Blocking; meant for
// a proxy or server on another thread or process.
struct YardstickResult
{
    bool ok = false;
    QString error;
    qint64 wallMs = 0;
    int messages = 0;
    int deleted = 0; // DELEs answered +OK in a session whose QUIT was answered +OK
};

struct YardstickTarget
{
    QString host;
    quint16 port = 0;
    bool tls = false;
    QString caFile;
    QString user;
    QString password;
    bool dryRun = false; // read every header, delete nothing
};

YardstickResult runYardstick(const YardstickTarget &target,
                             const std::function<bool(const QByteArray &header)> &isSpam);
