/*
 * Messages are assembled from the index and the shape alone, so equal arguments give identical
 * bytes, and the verdict searches for the same domain that the builder puts into the Return-Path
 * and From lines of spam.
 */
#include "benchmailbox.h"

QByteArray BenchMailbox::message(int i, bool spam, const Shape &shape)
{
    const QByteArray n = QByteArray::number(i);
    const QByteArray from = spam ? "offers" + n + "@bulk-sender.example" : "friend" + n + "@ok.org";
    QByteArray m = "Return-Path: <" + from + ">\r\n";
    for (int hop = 0; hop < shape.hops; ++hop)
        m += "Received: from relay" + QByteArray::number(hop) +
             ".example (relay.example [192.0.2.1])\r\n\tby mx.local with ESMTPS id " +
             shape.relayId + n + "\r\n\tfor <me@local>; Tue, 22 Dec 2026 04:00:00 +0000\r\n";
    m += "From: Someone <" + from + ">\r\nTo: me@local\r\nSubject: Message " + n +
         "\r\nMessage-ID: <" + n + "@relay.example>\r\nDate: Tue, 22 Dec 2026 04:00:00 +0000\r\n";
    if (shape.mimeVersion)
        m += "MIME-Version: 1.0\r\n";
    m += "Content-Type: text/plain\r\n\r\n";
    for (int line = 0; line < shape.bodyLines; ++line)
        m += "Body text of the message, line " + QByteArray::number(line) + shape.bodyLineEnd +
             "\r\n";
    return m;
}

bool BenchMailbox::headerIsSpam(const QByteArray &header)
{
    // The exception wins over the domain: offers5@bulk-sender.example makes a header spam,
    // vip@bulk-sender.example does not, although it contains the domain too.
    return header.contains("bulk-sender.example") && !header.contains("vip@bulk-sender.example");
}
