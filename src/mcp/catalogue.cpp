/*
 * Builds the JSON array of tool descriptions that MCP clients read, by nesting small helpers: prop
 * makes one property, schema gathers properties into an object schema, and tool joins that schema
 * to a name and a text. The whole array is built afresh on each call and handed over by value, so
 * a caller may change its copy. The one input from elsewhere is the gateway's host name, which is
 * spliced into the texts about file links. Nothing here runs a tool or checks an argument: a limit
 * written here informs the client, and has to be kept in step with the code that enforces it.
 */
#include "mcp/catalogue.hpp"

#include <initializer_list>
#include <string>
#include <utility>

#include "mcp/gateway_host.hpp"

namespace taveno::mcp {
namespace {

using nlohmann::json;

// One property schema: its type, its description when it has one, and any further members.
json prop(const char* type, const char* description = nullptr, json extra = json::object()) {
  // The extra members are the starting object and type and description are set over them, so those
  // two win if extra holds them too. For example prop("integer", nullptr, page_limit()) gives
  // default 20, maximum 50, minimum 1 and type integer, with no description.
  json p = std::move(extra);
  p["type"] = type;
  // A null pointer is what leaves the description out; an empty string would still be written as a
  // member.
  if (description) p["description"] = description;
  return p;
}

// Takes the descriptions put together at run time, such as those holding the gateway link. A plain
// literal picks the const char* overload above, and so does c_str() here, so this does not call
// itself. The pointer stays good for the call because the caller's string outlives it.
json prop(const char* type, const std::string& description, json extra = json::object()) {
  return prop(type, description.c_str(), std::move(extra));
}

// The further member of an array property whose elements are integers; prop adds type "array"
// beside it. In the doubled braces the inner pair is a key and its value, which the JSON library
// reads as an object, not as a list.
json integers() {
  return json{{"items", json{{"type", "integer"}}}};
}

using Props = std::initializer_list<std::pair<const char*, json>>;

// Makes an object schema from name and property pairs. The properties land in a JSON object, so
// their order in the call does not matter and a repeated name would keep the last value. The names
// in required are not checked against the properties: a misspelt one would ask clients for an
// argument that is not described.
json schema(Props properties, std::initializer_list<const char*> required = {}) {
  json s = json::object();
  s["type"] = "object";
  // Starts as an object and not as null, so that schema({}) for a tool without arguments still
  // carries "properties": {}.
  json p = json::object();
  for (const auto& [name, value] : properties) p[name] = value;
  s["properties"] = std::move(p);
  // The member is left out when nothing is required, because older JSON Schema drafts do not allow
  // an empty required list.
  if (required.size() > 0) {
    json r = json::array();
    for (const char* name : required) r.push_back(name);
    s["required"] = std::move(r);
  }
  return s;
}

// The member names are those the Model Context Protocol gives a tool, hence the camel case of
// inputSchema. The name is what a client sends back to call the tool, so renaming one here breaks
// the call unless the code that handles it changes too.
json tool(const char* name, const std::string& description, json input_schema) {
  json t = json::object();
  t["name"] = name;
  t["description"] = description;
  t["inputSchema"] = std::move(input_schema);
  return t;
}

// Shared by search_mail and list_recent so that both describe a time in the same three forms. The
// property is declared a string, so even unix seconds are sent as text. The filter has to be
// repeated because the client is told to pass it beside the cursor on each page.
constexpr const char* kSince =
    "Only mail dated at or after this: 2026-09-24T17:00:00Z, 2026-09-24, or unix seconds. Pass the same "
    "value "
    "with each cursor.";
// Shared by the two paged message lists, for the same reason as kSince: the next page must be
// asked for with the same filter.
constexpr const char* kUnreadOnly = "Only messages not yet read. Pass the same value with each cursor.";
// Used for to, cc and bcc of create_draft, each of which is one string with commas and not an
// array.
constexpr const char* kAddresses = "Comma-separated addresses";
// Used where a url property stands beside base64, in upload_my_file and in the attachment items of
// create_draft. The either-or is told in words here, since neither schema lists base64 or url as
// required.
constexpr const char* kBase64 = "The file's bytes, standard base64. Give this or url.";

// The further members of a limit property, merged in by prop. The default is a note to the client,
// as JSON Schema defaults are: it puts no 20 into a call that leaves limit out.
json page_limit() {
  return json{{"minimum", 1}, {"maximum", 50}, {"default", 20}};
}

// One schema for mark_read and mark_unread, so the two cannot drift apart. The 1 to 50 is stated
// in the description alone; there is no minItems or maxItems, so a client that checks its call
// against the schema would let 51 ids through to the tool. The reason is required because the
// person is shown it.
json mark_properties() {
  return schema({{"ids", prop("array", "Message ids, 1 to 50", integers())},
                 {"reason", prop("string", "One short sentence: why. The person sees it.")}},
                {"ids", "reason"});
}

}  // namespace

// Adds the tools one by one; the array keeps the order of these calls, while the members inside
// each object come out sorted by key. A new tool also changes the count given in the header.
json mcp_tool_catalogue() {
  const std::string& host = file_gateway_host();
  // The dots are literal: this shows the AI the shape of an accepted link and is not one that
  // opens. It stands in three texts below, and the bare host in a fourth, so a changed gateway
  // host reaches the four together.
  const std::string link = "https://" + host + "/api/file?id=...&exp=...&sig=...";
  json tools = json::array();
  // Only query is required. The sort default is one of its two enum values and must stay so if
  // they are renamed. Sort, since and unread_only each tell the client to repeat them with the
  // cursor, because a cursor belongs to one particular search.
  tools.push_back(tool(
      "search_mail",
      "Search this person's mail. Every word must match (sender, subject, or body). Returns the most "
      "relevant "
      "messages, newest first within relevance (or strictly newest first with sort \"date\"), up to 50 a "
      "page "
      "with the total that match; pass back next_cursor to read on.",
      schema({{"query", prop("string", "Words to look for")},
              {"sort", prop("string",
                            "relevance: best matches first. date: newest first. Pass the same value "
                            "with each cursor.",
                            json{{"enum", json::array({"relevance", "date"})}, {"default", "relevance"}})},
              {"limit", prop("integer", nullptr, page_limit())},
              {"since", prop("string", kSince)},
              {"unread_only", prop("boolean", kUnreadOnly, json{{"default", false}})},
              {"cursor", prop("string", "The next_cursor from the previous page of this same search")}},
             {"query"})));
  // The second step after a search or a listing: the id has no description of its own, so the
  // tool's text has to say where it comes from.
  tools.push_back(tool("read_message",
                       "Read one message in full, by the id returned from search_mail or list_recent. Says "
                       "whether it has attachments; read_attachments opens them as text.",
                       schema({{"id", prop("integer")}}, {"id"})));
  // Index is optional here and leaving it out means all attachments, so it is not in the required
  // list. The minimum of 1 shuts out a client that counts from 0.
  tools.push_back(tool(
      "read_attachments",
      "The text inside a message's attachments: PDF, Word, Excel, CSV and plain text are read as text; "
      "images "
      "and other files are named and sized only. Nothing is returned as raw bytes. Give the message id; add "
      "index (1-based) to read one attachment.",
      schema({{"id", prop("integer", "The message id")},
              {"index", prop("integer", "Which attachment, counting from 1; omit for all of them",
                             json{{"minimum", 1}})}},
             {"id"})));
  // Unlike read_attachments this needs index, because the answer carries the bytes of a single
  // file. The two share their 1-based numbering, so an index seen there can be used here. Base64
  // takes four characters for three bytes, so a 3 MB file comes back as about 4 MB of text.
  tools.push_back(tool(
      "get_attachment",
      "One attachment of a message as a file: its name, type and bytes as base64, 3 MB at most, for you to "
      "save or pass on with your own tools. Give the message id and index (1-based, as read_attachments "
      "numbers them). TavenoDesk does not save it anywhere itself.",
      schema({{"id", prop("integer", "The message id")},
              {"index", prop("integer", "Which attachment, counting from 1", json{{"minimum", 1}})}},
             {"id", "index"})));
  // Takes no arguments. The ids it returns are what account_id means in list_recent, list_folders
  // and create_draft. The text explains synced_at so that the AI does not take a mailbox that has
  // not synced for an empty one.
  tools.push_back(
      tool("list_accounts",
           "The mailboxes set up in TavenoDesk: id, name and address, and synced_at: when its INBOX "
           "and SENT last synced with the mail server (null = never). A folder that has not synced "
           "recently may be missing recent mail rather than empty.",
           schema({})));
  // Nothing is required: a call without arguments means the INBOX of every account. Folder names
  // other than INBOX and SENT must be given as stored, for instance the "SPAM" under which
  // sync_spam files its rows.
  tools.push_back(tool(
      "list_recent",
      "The most recent messages in a folder (default INBOX; SENT for sent mail), newest first, across all "
      "accounts or one of them, up to 50 a page; pass back next_cursor to read older ones. Add since to read "
      "only what arrived after a time. synced_at says, per mailbox, when that folder last synced (null = "
      "never).",
      schema({{"account_id", prop("integer")},
              {"folder", prop("string", "INBOX or SENT for every account; other names exactly as stored",
                              json{{"default", "INBOX"}})},
              {"limit", prop("integer", nullptr, page_limit())},
              {"since", prop("string", kSince)},
              {"unread_only", prop("boolean", kUnreadOnly, json{{"default", false}})},
              {"cursor", prop("string", "The next_cursor from the previous page of this same list")}})));
  // The source of the exact folder names list_recent asks for. Counts come with synced_at because
  // a low count may mean a folder that was not synced lately.
  tools.push_back(tool("list_folders",
                       "Every folder TavenoDesk holds for each mailbox, with how many messages it has, how "
                       "many are unread, the "
                       "date of the newest, and synced_at: when it last synced with the mail server (null = "
                       "never, or only read "
                       "on demand). Use the folder name with list_recent.",
                       schema({{"account_id", prop("integer", "One mailbox; omit for all of them")}})));
  // The ids from here go into attach_file_ids of create_draft and update_draft, which is how a
  // saved file is attached without sending its bytes again.
  tools.push_back(
      tool("list_my_files",
           "The person's saved files in TavenoDesk (My files: their deck, price list, brochure): id, "
           "name, type and size. Attach one to a draft with its id.",
           schema({})));
  // No required list is given: the file comes as base64 or as a url, and a plain required list
  // cannot express that choice, so the wording carries it. Adding link turns the joined literals
  // into a std::string, which is why the url property goes through the second prop overload.
  tools.push_back(tool(
      "upload_my_file",
      "Add a file to the person's My files in TavenoDesk, so it can be attached to a draft. Send the file's "
      "bytes as base64: PDF, Word (docx), Excel (xlsx), PowerPoint (pptx), PNG or JPG only, 3 MB at most. "
      "The "
      "type is checked from the content, and the name must match it. The file is shown as \"Added by AI\". "
      "Returns the file id, usable at once in attach_file_ids of create_draft or update_draft. Give the file "
      "as base64, or as a url: the only links accepted are Brevant's signed " +
          link +
          " addresses, which TavenoDesk downloads itself (so the bytes never pass through you); any other "
          "link "
          "is refused.",
      schema({{"filename", prop("string", "The name the person will see, with its extension")},
              {"mime_type", prop("string",
                                 "The file's type, e.g. application/pdf. The content decides; this "
                                 "is only checked against it.")},
              {"base64", prop("string", kBase64)},
              {"url", prop("string", "Instead of base64: a signed " + link +
                                         " link. No other address is "
                                         "accepted.")}})));
  // The page size is fixed at 50, so there is a cursor but no limit property as in search_mail.
  // The text points to get_draft because a draft that was sent or deleted disappears from this
  // list.
  tools.push_back(tool(
      "list_drafts",
      "The drafts YOU saved with create_draft that are still in TavenoDesk (not the person's own drafts): "
      "id, "
      "mailbox, recipient, subject, the start of the text, and the message it replies to, newest first, 50 a "
      "page with the total; pass back next_cursor to read on. A draft that was sent or deleted is not "
      "listed: "
      "get_draft tells you what became of it.",
      schema({{"cursor", prop("string", "The next_cursor from the previous page")}})));
  // Answers for an id after the draft itself is gone, which list_drafts cannot do. The advice to
  // ask first is there to keep the AI from writing to the same person twice.
  tools.push_back(tool(
      "get_draft",
      "One draft by id: the draft itself if it is yours and still a draft, or what became of it (sent, with "
      "when and its message id; or deleted, by you or by the person, and when). Ask this before writing "
      "again "
      "to someone you drafted to.",
      schema({{"draft_id", prop("integer")}}, {"draft_id"})));
  // Takes a single address, unlike the comma-separated fields of create_draft, and looks across
  // all mailboxes, so there is no account_id.
  tools.push_back(
      tool("last_exchange",
           "The last message FROM an address and the last message TO it, across every mailbox: "
           "date, mailbox, subject and id of each. Use it before writing to someone, to see whether "
           "the person already answered them.",
           schema({{"address", prop("string", "One email address")}}, {"address"})));
  // Only body is required, because the rest depends on the case: with reply_to the recipient and
  // subject can be derived, without it to and subject are needed, and the schema leaves that rule
  // to the text. The attachments items carry a schema of their own, nested by the same helpers.
  // The 4 MB for the whole request counts base64 text: two files of 2 MB each make over 5 MB and
  // do not fit, though each is under 3 MB.
  tools.push_back(tool(
      "create_draft",
      "Save a draft in TavenoDesk's Drafts for the person to review and send. This never sends anything. To "
      "reply, give reply_to: the id of the message from search_mail, list_recent or read_message. The draft "
      "then goes out from the mailbox that message came to, to its sender unless you give to, with a Re: "
      "subject unless you give one, in the same conversation, with the original quoted underneath. One draft "
      "of yours per message answered: if you already have a draft replying to that message, it is replaced "
      "in "
      "place and the SAME id comes back with replaced: true; if the person has that draft open on screen, it "
      "is refused and nothing changes. A new email needs to and subject. Returns the draft's id, and a "
      "warning "
      "when the person already wrote to that address after their last message, sent the same subject in the "
      "last 30 days, or another draft or scheduled email to them exists.",
      schema(
          {{"reply_to", prop("integer", "TavenoDesk id of the message this answers")},
           {"account_id", prop("integer",
                               "Which mailbox to send from, for a new email; omit for the default. "
                               "A reply always uses the mailbox of the message it answers.")},
           {"to", prop("string", kAddresses)},
           {"cc", prop("string", kAddresses)},
           {"bcc", prop("string", kAddresses)},
           {"subject", prop("string")},
           {"body", prop("string", "Plain text, your words only; the quoted original is added for you")},
           {"attach_file_ids",
            prop("array", "Ids from list_my_files or upload_my_file to attach", integers())},
           {"attachments",
            prop("array",
                 "Files to attach directly, without keeping them in My files: PDF, docx, xlsx, pptx, PNG or "
                 "JPG, 3 MB each at most, the whole request under 4 MB. Each item is {filename, base64} or "
                 "{url, filename?}. The only links accepted are Brevant's signed " +
                     link + " addresses, which TavenoDesk downloads itself; any other link is refused.",
                 json{{"items",
                       schema({{"filename", prop("string",
                                                 "Required with base64. With url it is optional: "
                                                 "the link names its own file.")},
                               {"mime_type", prop("string")},
                               {"base64", prop("string", kBase64)},
                               {"url", prop("string", "Instead of base64: a signed " + host +
                                                          " link. No other address is accepted.")}})}})},
           {"in_reply_to", prop("string",
                                "Only if you have no reply_to: the raw Message-ID header being "
                                "answered")}},
          {"body"})));
  // Only draft_id is required, and a field left out means no change. For cc and bcc an empty
  // string means removal, so absent and empty must be told apart when the call is handled.
  // Clearing attachments comes before adding: clear_attachments true with attach_file_ids [7]
  // leaves file 7 alone.
  tools.push_back(tool(
      "update_draft",
      "Change a draft YOU saved with create_draft. Give only what changes. A new body replaces your words "
      "and "
      "keeps the quoted original. It will refuse a draft the person wrote themselves, and a draft they have "
      "open on screen.",
      schema(
          {{"draft_id", prop("integer")},
           {"to", prop("string")},
           {"cc", prop("string", "An empty string removes every Cc")},
           {"bcc", prop("string", "An empty string removes every Bcc")},
           {"subject", prop("string")},
           {"body", prop("string", "Plain text, your words only")},
           {"attach_file_ids", prop("array", "Ids from list_my_files or upload_my_file to add", integers())},
           {"clear_attachments", prop("boolean", "Remove every attachment first")}},
          {"draft_id"})));
  // Takes a draft id, not a message id; the closing words about email keep the AI from reading it
  // as a way to delete mail.
  tools.push_back(
      tool("delete_draft",
           "Delete a draft YOU saved with create_draft, from TavenoDesk's Drafts. It will refuse a "
           "draft the person wrote themselves. Never touches any email.",
           schema({{"draft_id", prop("integer")}}, {"draft_id"})));
  // Has no arguments, since the voice belongs to the person and not to one mailbox or message. The
  // text asks for it before drafting, as nothing in create_draft supplies it.
  tools.push_back(
      tool("get_writing_voice",
           "How this person writes: their tone, how they open and close, rules they follow, and "
           "real examples from their sent mail. Call it before drafting anything in their name and "
           "write the way it says.",
           schema({})));
  // Any message of the conversation will do as the starting point, so an id from search_mail works
  // without looking for the first message.
  tools.push_back(
      tool("get_thread",
           "Every message of the conversation a message belongs to, oldest first, in the same "
           "mailbox: who wrote, when, whether it is read, and whether the person replied after it "
           "(replied_after). Read-only.",
           schema({{"id", prop("integer", "Any message id in the conversation")}}, {"id"})));
  // The text names the switch, the 10 minute age and the 7 day undo so that the AI can explain a
  // message left alone instead of trying again. One call gives one change_id, whatever the number
  // of ids, and undo_read_change takes that id.
  tools.push_back(
      tool("mark_read",
           "Mark inbox emails as read, 1 to 50 at a time, with a reason the person sees. Only works "
           "if the person switched it on in TavenoDesk (Settings, MCP). Only inbox email older than "
           "10 minutes; anything else is left alone and the answer says why. Every change is logged "
           "and can be undone for 7 days with undo_read_change and the change_id this returns.",
           mark_properties()));
  // Relies on the text of mark_read for its limits, so a limit changed there changes the meaning
  // of this one as well.
  tools.push_back(tool("mark_unread",
                       "Mark inbox emails as unread again, 1 to 50 at a time, with a reason the person sees. "
                       "Same switch, limits and log as mark_read.",
                       mark_properties()));
  // Works on a whole change and not on single messages, for either direction. It can be partial,
  // as the text says: a message whose state has moved on since is skipped.
  tools.push_back(
      tool("undo_read_change",
           "Undo one change made with mark_read or mark_unread, within 7 days. Emails whose read "
           "state has changed again since are left as they are.",
           schema({{"change_id", prop("integer", "The change_id mark_read or mark_unread returned")}},
                  {"change_id"})));
  // Takes only the draft id: recipients and text cannot be given here, so what goes out is what
  // the draft holds. The text sets out the switch and the click so that the AI does not report a
  // mail as sent before the person confirms.
  tools.push_back(tool(
      "send_draft",
      "Send a draft YOU saved with create_draft. It will refuse a draft the person wrote themselves, so to "
      "send something else, write it with create_draft first. Only works if the person has switched sending "
      "on in TavenoDesk, and TavenoDesk then shows them the exact email on their screen and waits for them "
      "to "
      "confirm. Nothing is sent without that click. Tell them what you are about to send before calling "
      "this.",
      schema({{"draft_id", prop("integer", "The id create_draft returned")}}, {"draft_id"})));
  // The numbers stand in the descriptions and not as schema bounds. They fit together: 30 emails 5
  // minutes apart take 145 minutes, well inside the ten hours from 08:00 to 18:00, while 300
  // drafts from one mailbox at 30 a day need at least 10 weekdays. Label is required because it is
  // how the person recognises the batch.
  tools.push_back(tool(
      "request_batch_send",
      "Ask the person to approve sending many of YOUR drafts at once, instead of confirming each one on "
      "screen. This SENDS NOTHING: it creates a batch that waits until the person approves it in TavenoDesk "
      "(one screen listing every email, with a box to drop any). After approval TavenoDesk sends them "
      "itself, "
      "at most max_per_day a day per mailbox (default 30), 2 to 5 minutes apart, weekdays 08:00 to 18:00 "
      "Tunis time, and skips any email whose recipient is on the do-not-contact list, wrote to them after "
      "the "
      "draft was written, was emailed in the last 30 days, or whose draft changed after approval. Only "
      "drafts "
      "you saved with create_draft, one recipient each. Needs the sending switch on.",
      schema({{"draft_ids", prop("array", "Your draft ids, 1 to 500", integers())},
              {"label", prop("string", "A name the person will recognise, e.g. \"SIAL Paris 23 Oct\"")},
              {"max_per_day", prop("integer", "Per mailbox per day, 1 to 50, default 30")},
              {"start_at", prop("string", "Optional: not before this moment, RFC 3339 or a plain date")}},
             {"draft_ids", "label"})));
  // The follow-up to request_batch_send, which returns before anything is approved; asking here is
  // how the AI learns which drafts were sent or skipped.
  tools.push_back(
      tool("get_batch",
           "What became of a batch you requested: waiting for approval, sending, paused or finished, "
           "and for each draft whether it was sent (with its message id, time and mailbox), skipped "
           "(and why), or is still waiting.",
           schema({{"batch_id", prop("integer", "The id request_batch_send returned")}}, {"batch_id"})));
  return tools;
}

}  // namespace taveno::mcp
