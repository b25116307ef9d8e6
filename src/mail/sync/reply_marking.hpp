#pragma once
// Once the user has answered a message, every stored copy of it is answered and read, and so is
// every older unread message of its conversation; the server side follows in a background task.
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "mail/mail_account.hpp"
#include "mail/sync/read_state.hpp"

namespace taveno::core {
class AppHandle;
}

namespace taveno::mail::sync {

// Marks the replied message (all its copies, list A) answered and read and the earlier unread
// messages of its thread outside SENT (list B) read, queues their read states, logs the change
// with source "reply", and starts mark_reply_sent_apply on the command pool. All store work
// runs under one hold of the store lock. Answers the size of A; a blank Message-ID answers 0.
std::int64_t mark_thread_replied(const std::shared_ptr<db::Db>& db, std::int64_t account_id,
                                 const std::string& message_id);

// Pushes \Seen and \Answered for A and \Seen for B, one message after another, clearing each
// accepted read state's queue row; failures are logged only.
void mark_reply_sent_apply(db::Db& db, const MailAccount& account, const std::vector<MsgRef>& replied,
                           const std::vector<MsgRef>& earlier);

// The Sent synchronisation run after a send; none until the Sent folder sync installs one.
using SentSyncAfterSend =
    std::function<void(const std::shared_ptr<core::AppHandle>& app, std::int64_t account_id)>;
void install_sent_sync_after_send(SentSyncAfterSend task);
// Starts the installed task for the account on the command pool without waiting for it.
void spawn_sent_sync_after_send(const std::shared_ptr<core::AppHandle>& app, std::int64_t account_id);

}  // namespace taveno::mail::sync
