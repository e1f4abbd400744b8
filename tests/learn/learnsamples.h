/*
 * Two inline builders that paste a decimal index into fixed header text, so a test can make as
 * many similar messages as it needs and get the same bytes for the same index. What stays fixed
 * between indexes gives a model something to carry over to a sample it has not learned. Both
 * return header fields with CR LF line ends and stop after the last field, without the blank line,
 * so a caller that wants a body adds that line itself.
 */
#pragma once

#include <QByteArray>

// Header blocks written for the learned score's tests: spam from made-up bulk senders, wanted
// mail from a mailing list and a colleague. i varies the addresses, ids, dates and subjects, so
// no two are the same message.
namespace LearnSamples {

// The sender's domain repeats with i % 3 while the local part follows i: spam(4) comes from
// deals4@offers-1.example, and its subject ends in 4774.
inline QByteArray spam(int i)
{
    const QByteArray n = QByteArray::number(i);
    return "Return-Path: <bounce" + n + "@offers-" + QByteArray::number(i % 3) +
           ".example>\r\n"
           "Received: from mx.provider.example (mx.provider.example [198.51.100.7])\r\n"
           "\tby pop.provider.example with ESMTP id P" +
           n +
           "; Tue, 14 May 2002 08:01:04 +0100\r\n"
           "Received: from bulk" +
           n + ".offers.example (unknown [203.0.113." + n +
           "])\r\n"
           "\tby mx.provider.example (8.11.6/8.11.6) with SMTP id Q" +
           n +
           "; Tue, 14 May 2002 08:00:57 +0100\r\n"
           "From: \"Best Deals\" <deals" +
           n + "@offers-" + QByteArray::number(i % 3) +
           ".example>\r\n"
           "To: undisclosed-recipients:;\r\n"
           "Subject: =?iso-8859-1?Q?FREE_offer_for_you!!_Act_now?= " +
           n + "77" + n +
           "\r\n"
           "Date: Mon, 13 May 2002 21:49:55 -0500\r\n"
           "Message-ID: <" +
           n + "7384.QWERTY" + n +
           "@offers.example>\r\n"
           "X-Mailer: Mass Mailer Pro 4.2\r\n"
           "MIME-Version: 1.0\r\n"
           "Content-Type: text/html; charset=\"iso-8859-1\"\r\n";
}

// Sender, List-Id and the relay hosts are the same for each i; the queue ids, author, end of the
// subject and Message-ID change. It also carries Precedence: bulk, so that field alone must not
// make a message spam.
inline QByteArray ham(int i)
{
    const QByteArray n = QByteArray::number(i);
    return "Return-Path: <devel-admin@lists.project.example>\r\n"
           "Received: from mx.provider.example (mx.provider.example [198.51.100.7])\r\n"
           "\tby pop.provider.example with ESMTP id H" +
           n +
           "; Fri, 9 Aug 2002 15:13:14 +0100\r\n"
           "Received: from lists.project.example (lists.project.example [192.0.2.10])\r\n"
           "\tby mx.provider.example (Postfix) with ESMTP id L" +
           n +
           "; Fri, 9 Aug 2002 15:07:49 +0100\r\n"
           "From: Ann Writer" +
           n + " <ann" + n +
           "@university.example>\r\n"
           "To: devel@lists.project.example\r\n"
           "Subject: Re: [devel] build fails on release branch " +
           n +
           "\r\n"
           "Date: Fri, 9 Aug 2002 15:04:07 +0100\r\n"
           "Message-ID: <20020809150407.GA" +
           n +
           "@university.example>\r\n"
           "User-Agent: Mutt/1.4i\r\n"
           "Sender: devel-admin@lists.project.example\r\n"
           "List-Id: Developers <devel.lists.project.example>\r\n"
           "List-Post: <mailto:devel@lists.project.example>\r\n"
           "Precedence: bulk\r\n";
}

} // namespace LearnSamples
