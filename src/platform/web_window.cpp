/*
 * Runs the desk's page in a GTK window with a WebKit view and carries traffic both ways. A page
 * call goes from the injected script to on_call, then to the command handler, and its answer
 * returns through PendingReply on the main loop. Events go the other way: PageEvents, which shares
 * the view pointer with the window, evaluates a script in the bridge's world. Other callbacks
 * serve the app's assets and hold back navigation, downloads and menu items. The constructor
 * builds everything and starts loading; the destructor clears the shared view pointer first.
 */
#include "platform/web_window.hpp"

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <string_view>

#include "core/debug_log.hpp"
#include "core/trusted_json.hpp"
#include "platform/main_thread.hpp"

namespace taveno::platform {
namespace {

// The injected script, the message handler and the event script must all use this world; in
// another one the script would find no handler and __tvdeskEmit would be undefined.
constexpr const char* kBridgeWorld = "tavenodesk-bridge";
// The same name is spelled out in the bridge script's messageHandlers lookup and in the signal
// detail connected in build(). Change all of them together, or calls stop arriving.
constexpr const char* kHandlerName = "tvdesk";

// The page side of the bridge, run in its own script world at document start in the top frame
// only. The page's script cannot reach the message handler: it talks to this script through
// window messages, and only messages the top window sends to itself are relayed, so a framed
// document (which has no copy of this script) cannot call. Replies go back as plain strings:
// "1" + JSON text, or "0" + the error text.
constexpr const char* kBridgeScript = R"JS((() => {
  if (window.top !== window) return;
  const allowed = location.protocol === 'tavenodesk:' && location.host === 'app'
    || (DEV_ORIGIN !== '' && location.origin === DEV_ORIGIN);
  if (!allowed) return;
  const handler = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.tvdesk;
  if (!handler) return;
  const mark = () => {
    if (!document.documentElement) return false;
    document.documentElement.setAttribute('data-tavenodesk-bridge', '1');
    return true;
  };
  if (!mark()) {
    const watch = new MutationObserver(() => { if (mark()) watch.disconnect(); });
    watch.observe(document, { childList: true });
  }
  const post = (message) => window.postMessage(message, '*');
  const settle = (id, envelope) => {
    const text = typeof envelope === 'string' ? envelope : '0the desk gave no answer';
    if (text[0] === '1') post({ tvdesk: 'reply', id, ok: true, value: text.slice(1) });
    else post({ tvdesk: 'reply', id, ok: false, error: text.slice(1) });
  };
  window.addEventListener('message', (ev) => {
    if (ev.source !== window) return;
    const d = ev.data;
    if (!d || typeof d !== 'object' || d.tvdesk !== 'call') return;
    if (typeof d.cmd !== 'string' || typeof d.args !== 'string') {
      settle(d.id, '0the call could not be read');
      return;
    }
    handler.postMessage({ cmd: d.cmd, args: d.args })
      .then((env) => settle(d.id, env), (err) => settle(d.id, '0' + String(err && err.message || err)));
  });
  window.__tvdeskEmit = (name, payload) => post({ tvdesk: 'event', name, payload });
})();)JS";

// emit() refuses a name that is not listed here, so a new event must be added before the desk can
// send it. The match is exact, case included.
constexpr std::string_view kPageEvents[] = {
    "notice-activated",   "inbox-updated",   "sent-updated",  "new-mail",
    "deep-sync-progress", "search-progress", "search-hits",   "outbox-updated",
    "sequences-updated",  "batches-updated", "store-damaged",
};

void default_log(std::string_view line) {
  core::append_debug_log(line);
}

// One pending page call. The WebKit reply object is completed exactly once, on the main
// thread; a handler that drops its ReplyFn without answering still settles the page's promise.
struct PendingReply {
  // References held for the pending call; post() hands both over and nulls them here.
  WebKitScriptMessageReply* reply = nullptr;
  JSCContext* js = nullptr;
  // Set by whichever comes first, finish() or the destructor. The exchange leaves one winner when
  // threads race, and later answers are dropped.
  std::atomic<bool> done{false};

  ~PendingReply() {
    if (!done.exchange(true)) post("0the command ended without an answer");
    // The references are released by the completion posted above or by complete().
  }

  // Builds the envelope the bridge script takes apart: ok with {"n":1} becomes 1{"n":1}, and a
  // failure with the text "no disk" becomes 0no disk.
  void finish(bool ok, std::string text) {
    if (done.exchange(true)) return;
    std::string envelope;
    envelope.reserve(text.size() + 1);
    envelope += ok ? '1' : '0';
    envelope += text;
    post(std::move(envelope));
  }

  // Moves the text and both references into a heap block that outlives this object, which matters
  // because the destructor calls it too. The lambda captures a bare pointer and takes ownership
  // when it runs, so it must run exactly once: a second run would free the block twice.
  void post(std::string envelope) {
    struct Completion {
      WebKitScriptMessageReply* reply;
      JSCContext* js;
      std::string envelope;
    };
    auto* c = new Completion{reply, js, std::move(envelope)};
    reply = nullptr;
    js = nullptr;
    run_on_main_thread([c] {
      std::unique_ptr<Completion> own(c);
      // The bytes borrow the envelope without copying it, so own has to stay alive until the
      // JavaScript string has been made from them.
      GBytes* b = g_bytes_new_static(own->envelope.data(), own->envelope.size());
      JSCValue* v = jsc_value_new_string_from_bytes(own->js, b);
      g_bytes_unref(b);
      webkit_script_message_reply_return_value(own->reply, v);
      g_object_unref(v);
      webkit_script_message_reply_unref(own->reply);
      g_object_unref(own->js);
    });
  }
};

// Events to the page. emit() may run on any thread; delivery happens on the main loop while
// the web view lives.
class PageEvents final : public core::EventSink {
 public:
  // Shared by the window, the sink and each queued delivery, so it can outlive the window; a null
  // view means there is no page to reach.
  struct Target {
    WebKitWebView* view = nullptr;  // touched on the main thread only
    std::function<void(std::string_view)> log;
  };
  explicit PageEvents(std::shared_ptr<Target> t) : target_(std::move(t)) {}

  void emit(std::string_view name, const nlohmann::json& payload) override {
    if (!is_page_event(name)) {
      target_->log("shell: refused an unknown event " + std::string(name));
      return;
    }
    // Both go in as JSON string literals, never as raw script text.
    const std::string text = payload.dump(-1, ' ', true, nlohmann::json::error_handler_t::replace);
    // The payload is encoded twice: {"n":1} is dumped as text, then that text as a string literal,
    // so the page receives a string it has to parse. Invalid UTF-8 is replaced in the first dump,
    // where the default handler would throw. The typeof test makes the script do nothing in a
    // document where the bridge did not install itself.
    std::string script = "typeof __tvdeskEmit === 'function' && __tvdeskEmit(" +
                         nlohmann::json(std::string(name)).dump() + ", " +
                         nlohmann::json(text).dump(-1, ' ', true) + ");";
    // The captured target stays alive until delivery even if the sink is gone. The view is tested
    // when the lambda runs, not when it is queued, because the window may be destroyed in between.
    run_on_main_thread([t = target_, script = std::move(script)] {
      if (!t->view) return;
      webkit_web_view_evaluate_javascript(t->view, script.c_str(), static_cast<gssize>(script.size()),
                                          kBridgeWorld, nullptr, nullptr, nullptr, nullptr);
    });
  }

 private:
  std::shared_ptr<Target> target_;
};

// Clears *ok when the property is not a string and leaves it alone otherwise, so the caller must
// start it at true and can pass one flag through several reads.
std::string js_string_property(JSCValue* obj, const char* name, bool* ok) {
  JSCValue* v = jsc_value_object_get_property(obj, name);
  std::string out;
  if (v && jsc_value_is_string(v)) {
    GBytes* b = jsc_value_to_string_as_bytes(v);
    gsize n = 0;
    const char* d = static_cast<const char*>(g_bytes_get_data(b, &n));
    // Copied by length, so a NUL inside the string does not cut it short, and before the bytes are
    // released.
    out.assign(d ? d : "", n);
    g_bytes_unref(b);
  } else {
    *ok = false;
  }
  if (v) g_object_unref(v);
  return out;
}

// The page receives failures as plain text: an error value that is a JSON string is unwrapped,
// anything else goes as its JSON text. Runs on the replying thread, never on the main loop.
std::string error_text_of(const std::string& json_text) {
  // The error value is the desk's own reply.
  const std::optional<nlohmann::json> v = core::read_trusted_json(json_text);
  // Text that does not parse goes through unchanged. A JSON string loses its quotes and escapes
  // below, while an object such as {"code":5} stays JSON.
  if (!v) return json_text;
  if (v->is_string()) return v->get<std::string>();
  return v->dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace

bool is_page_event(std::string_view name) {
  for (auto e : kPageEvents)
    if (e == name) return true;
  return false;
}

// The window's whole state. The GTK and WebKit callbacks carry a plain pointer to it, so it lives
// on the heap at one fixed address.
struct WebWindow::Impl {
  AppContext ctx;
  WebWindowOptions opt;
  CommandHandler on_command;
  // Kept by reference: the opener has to outlive the window.
  Opener& opener;
  std::function<bool()> on_close_request;
  // The Content-Security-Policy value that serve() sends with its responses.
  std::string policy;
  // Stays empty unless the options ask for the development server; empty keeps that server out of
  // the address checks, the bridge script and its allow list.
  std::string dev_origin;

  // build() fills this and the next three pointers with one owned reference each, which the
  // destructor gives back.
  GtkWidget* window = nullptr;
  WebKitWebView* view = nullptr;
  WebKitWebContext* web_context = nullptr;
  WebKitUserContentManager* content = nullptr;
  std::shared_ptr<PageEvents::Target> event_target = std::make_shared<PageEvents::Target>();
  std::shared_ptr<PageEvents> events;

  Impl(const AppContext& c, WebWindowOptions o, CommandHandler h, Opener& op, std::function<bool()> close)
      : ctx(c), opt(std::move(o)), on_command(std::move(h)), opener(op), on_close_request(std::move(close)) {
    // The default goes in before the function is copied into event_target below; an empty log
    // function there would throw when called.
    if (!opt.log) opt.log = default_log;
    policy = completed_policy(ctx);
    if (opt.load_dev_server) dev_origin = ctx.dev_url;
    event_target->log = opt.log;
    events = std::make_shared<PageEvents>(event_target);
  }

  void build();
  void load_start_page() {
    // start_path is joined to the origin with nothing between, so it must begin with its own
    // slash; the development address gets one here.
    const std::string uri =
        opt.load_dev_server ? ctx.dev_url + "/" : std::string(kAppOrigin) + opt.start_path;
    webkit_web_view_load_uri(view, uri.c_str());
  }

  static void serve(WebKitURISchemeRequest* req, gpointer self);
  static gboolean on_call(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                          gpointer self);
  static gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* d, WebKitPolicyDecisionType type,
                                   gpointer self);
  // Returning null tells WebKit that no new view is made, so a request for another window ends
  // here.
  static GtkWidget* on_create(WebKitWebView*, WebKitNavigationAction*, gpointer) { return nullptr; }
  static gboolean on_context_menu(WebKitWebView*, WebKitContextMenu* menu, GdkEvent*, WebKitHitTestResult*,
                                  gpointer);
  static void on_download(WebKitWebContext*, WebKitDownload* download, gpointer self);
  static void on_terminated(WebKitWebView* v, WebKitWebProcessTerminationReason reason, gpointer self);
  static gboolean on_delete(GtkWidget*, GdkEvent*, gpointer self);
};

// Answers one request of the app scheme from ctx.assets. An address outside the app's origin or a
// path without an asset gets a 404 with the same policy headers as a hit.
void WebWindow::Impl::serve(WebKitURISchemeRequest* req, gpointer self) {
  guard_main_thread("app scheme", [&] {
    auto* s = static_cast<Impl*>(self);
    const char* uri = webkit_uri_scheme_request_get_uri(req);
    const char* path = webkit_uri_scheme_request_get_path(req);
    const std::string prefix = std::string(kAppOrigin) + "/";
    // The origin is tested here because find_asset() sees only the path, which would look the same
    // under another host of the scheme. A null path is read as "/".
    const EmbeddedAsset* asset = (uri && std::string_view(uri).starts_with(prefix))
                                     ? find_asset(s->ctx.assets, path ? path : "/")
                                     : nullptr;
    GBytes* bytes = nullptr;
    const char* type = "text/plain; charset=utf-8";
    int status = 200;
    if (asset) {
      std::string body = decompress_asset(*asset);
      // Copies the bytes, since body is gone at the end of this block and the stream reads them
      // later. The 404 text is static and needs no copy.
      bytes = g_bytes_new(body.data(), body.size());
      type = asset->content_type.data();
    } else {
      static constexpr std::string_view kNotFound = "not found";
      bytes = g_bytes_new_static(kNotFound.data(), kNotFound.size());
      status = 404;
    }
    GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
    WebKitURISchemeResponse* resp =
        webkit_uri_scheme_response_new(stream, static_cast<gint64>(g_bytes_get_size(bytes)));
    webkit_uri_scheme_response_set_status(resp, static_cast<guint>(status),
                                          status == 200 ? "OK" : "Not Found");
    // content_type views point into the generated table's string literals, which end in NUL.
    webkit_uri_scheme_response_set_content_type(resp, type);
    SoupMessageHeaders* h = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    soup_message_headers_append(h, "Content-Type", type);
    soup_message_headers_append(h, "Content-Security-Policy", s->policy.c_str());
    soup_message_headers_append(h, "X-Content-Type-Options", "nosniff");
    webkit_uri_scheme_response_set_http_headers(resp, h);  // takes the headers
    webkit_uri_scheme_request_finish_with_response(req, resp);
    g_object_unref(resp);
    g_object_unref(stream);
    g_bytes_unref(bytes);
  });
}

// Handles one call from the bridge script. The page's promise is settled by a refusal here, by the
// command handler's reply, or by PendingReply's destructor when no reply comes.
gboolean WebWindow::Impl::on_call(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                                  gpointer self) {
  guard_main_thread("page call", [&] {
    auto* s = static_cast<Impl*>(self);
    auto pending = std::make_shared<PendingReply>();
    // The answer may come long after this callback returns, so the call takes its own references
    // to the reply and to the context in which the answer string is made.
    pending->reply = webkit_script_message_reply_ref(reply);
    pending->js = JSC_CONTEXT(g_object_ref(jsc_value_get_context(value)));

    // The address is read from the view at the time of the call. The blank about: pages pass
    // is_page_address_allowed() because they may be shown, but they may not call, so they are
    // refused separately.
    const char* current = s->view ? webkit_web_view_get_uri(s->view) : nullptr;
    if (!current || !is_page_address_allowed(current, s->dev_origin) ||
        std::string_view(current).starts_with("about:")) {
      s->opt.log("call refused: not the app page");
      pending->finish(false, "call refused: not the app page");
      return;
    }
    bool ok = jsc_value_is_object(value);
    // Both values must be strings, as the bridge script also demands; once cmd has failed, args is
    // not read.
    std::string cmd = ok ? js_string_property(value, "cmd", &ok) : std::string();
    std::string args = ok ? js_string_property(value, "args", &ok) : std::string();
    if (!ok) {
      pending->finish(false, "the call could not be read");
      return;
    }
    // Every copy of this function shares pending, and when the last copy goes without an answer
    // the destructor reports that to the page. Only failures are unwrapped; a good answer stays
    // JSON text.
    ReplyFn fn = [pending](bool good, std::string text) {
      pending->finish(good, good ? std::move(text) : error_text_of(text));
    };
    // cmd is moved into the handler, but its name is still needed if the handler answers false.
    std::string name = cmd;
    if (!s->on_command || !s->on_command(std::move(cmd), std::move(args), fn))
      pending->finish(false, command_not_found_text(name));
  });
  // TRUE marks the message as handled, although the reply may still be on its way.
  return TRUE;
}

// Lets allowed addresses load in the view and ignores other navigation, passing some link clicks
// to the system. A new-window request is never loaded, even for an allowed address. A plain
// primary click on an https link without a target is dropped, for example, while the same click
// with Ctrl held goes to the opener.
gboolean WebWindow::Impl::on_decide_policy(WebKitWebView*, WebKitPolicyDecision* d,
                                           WebKitPolicyDecisionType type, gpointer self) {
  if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION &&
      type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION)
    return FALSE;  // responses keep WebKit's handling
  guard_main_thread("navigation", [&] {
    auto* s = static_cast<Impl*>(self);
    auto* nav = WEBKIT_NAVIGATION_POLICY_DECISION(d);
    WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(nav);
    WebKitURIRequest* request = webkit_navigation_action_get_request(action);
    const char* uri_c = webkit_uri_request_get_uri(request);
    const std::string uri = uri_c ? uri_c : "";
    if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION &&
        is_page_address_allowed(uri, s->dev_origin)) {
      webkit_policy_decision_use(d);
      return;
    }
    const guint mods = webkit_navigation_action_get_modifiers(action);
    LinkClick click;
    // A link navigation without a user gesture, such as one started by script, does not count as a
    // click.
    click.link_clicked =
        webkit_navigation_action_get_navigation_type(action) == WEBKIT_NAVIGATION_TYPE_LINK_CLICKED &&
        webkit_navigation_action_is_user_gesture(action);
    click.button = webkit_navigation_action_get_mouse_button(action);
    click.ctrl = (mods & GDK_CONTROL_MASK) != 0;
    click.shift = (mods & GDK_SHIFT_MASK) != 0;
    click.alt = (mods & GDK_MOD1_MASK) != 0;
    click.meta = (mods & (GDK_META_MASK | GDK_SUPER_MASK)) != 0;
    // The frame name is read for new-window actions only. For a plain navigation new_window stays
    // false, and Ctrl or Shift has to show that the link should leave the page.
    const char* frame = type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION
                            ? webkit_navigation_action_get_frame_name(action)
                            : nullptr;
    click.new_window = frame && std::string_view(frame) == "_blank";
    click.uri = uri;
    // Settled before the opener runs, so the view stays where it is even when open() throws.
    webkit_policy_decision_ignore(d);
    if (opens_with_system(click)) {
      try {
        s->opener.open(uri);
      } catch (const std::exception& e) {
        s->opt.log(std::string("shell: could not open a link: ") + e.what());
      }
    }
  });
  // The decision was made above; TRUE keeps WebKit from applying its default.
  return TRUE;
}

// Keeps the window and loads the page again when its process ends; the new document gets the
// bridge script anew, but script state held by the old page is lost.
void WebWindow::Impl::on_terminated(WebKitWebView* v, WebKitWebProcessTerminationReason reason,
                                    gpointer self) {
  guard_main_thread("web process", [&] {
    auto* s = static_cast<Impl*>(self);
    const char* why = reason == WEBKIT_WEB_PROCESS_CRASHED                 ? "crashed"
                      : reason == WEBKIT_WEB_PROCESS_EXCEEDED_MEMORY_LIMIT ? "exceeded its memory limit"
                                                                           : "was ended";
    s->opt.log(std::string("shell: the page's web process ") + why + " — reloading");
    webkit_web_view_reload(v);
  });
}

namespace {

// What WebKit's own menu may keep: editing, spelling and copying. Everything else (opening or
// downloading a link, an image or a frame, reloading, going back) would reach the network or
// the disk around the desk's own link handling and the attachment risk check.
bool keeps_menu_action(WebKitContextMenuAction action) {
  // An action not named here, including one a newer WebKit may add, falls to the default and is
  // removed.
  switch (action) {
    case WEBKIT_CONTEXT_MENU_ACTION_COPY_LINK_TO_CLIPBOARD:
    case WEBKIT_CONTEXT_MENU_ACTION_COPY_IMAGE_TO_CLIPBOARD:
    case WEBKIT_CONTEXT_MENU_ACTION_COPY:
    case WEBKIT_CONTEXT_MENU_ACTION_CUT:
    case WEBKIT_CONTEXT_MENU_ACTION_PASTE:
    case WEBKIT_CONTEXT_MENU_ACTION_PASTE_AS_PLAIN_TEXT:
    case WEBKIT_CONTEXT_MENU_ACTION_DELETE:
    case WEBKIT_CONTEXT_MENU_ACTION_SELECT_ALL:
    case WEBKIT_CONTEXT_MENU_ACTION_SPELLING_GUESS:
    case WEBKIT_CONTEXT_MENU_ACTION_NO_GUESSES_FOUND:
    case WEBKIT_CONTEXT_MENU_ACTION_IGNORE_SPELLING:
    case WEBKIT_CONTEXT_MENU_ACTION_LEARN_SPELLING:
    case WEBKIT_CONTEXT_MENU_ACTION_IGNORE_GRAMMAR:
    case WEBKIT_CONTEXT_MENU_ACTION_INPUT_METHODS:
    case WEBKIT_CONTEXT_MENU_ACTION_UNICODE:
    case WEBKIT_CONTEXT_MENU_ACTION_BOLD:
    case WEBKIT_CONTEXT_MENU_ACTION_ITALIC:
    case WEBKIT_CONTEXT_MENU_ACTION_UNDERLINE:
    case WEBKIT_CONTEXT_MENU_ACTION_INSPECT_ELEMENT:
      return true;
    default:
      return false;
  }
}

}  // namespace

gboolean WebWindow::Impl::on_context_menu(WebKitWebView*, WebKitContextMenu* menu, GdkEvent*,
                                          WebKitHitTestResult*, gpointer) {
  for (GList* at = webkit_context_menu_get_items(menu); at != nullptr;) {
    auto* item = static_cast<WebKitContextMenuItem*>(at->data);
    // Advanced before the removal below, which frees the list node of the removed item.
    at = at->next;
    if (webkit_context_menu_item_is_separator(item)) continue;
    if (!keeps_menu_action(webkit_context_menu_item_get_stock_action(item)))
      webkit_context_menu_remove(menu, item);
  }
  // A menu left with separators alone is not shown at all.
  bool any = false;
  for (GList* at = webkit_context_menu_get_items(menu); at != nullptr; at = at->next)
    any = any || !webkit_context_menu_item_is_separator(static_cast<WebKitContextMenuItem*>(at->data));
  // TRUE suppresses the menu and FALSE lets WebKit show what is left, hence the reversal.
  return any ? FALSE : TRUE;
}

void WebWindow::Impl::on_download(WebKitWebContext*, WebKitDownload* download, gpointer self) {
  // Files reach the disk only through the desk's own save, with its risk check.
  webkit_download_cancel(download);
  static_cast<Impl*>(self)->opt.log("shell: refused a download started inside the web view");
}

// Runs when the user asks to close the window. TRUE stops GTK from destroying it, which a handler
// that hides the window relies on; without a handler, or when it answers false, the window is
// destroyed.
gboolean WebWindow::Impl::on_delete(GtkWidget*, GdkEvent*, gpointer self) {
  bool keep = false;
  guard_main_thread("window close", [&] {
    auto* s = static_cast<Impl*>(self);
    keep = s->on_close_request && s->on_close_request();
  });
  return keep ? TRUE : FALSE;
}

// Creates the parts in the order they depend on each other: context and scheme, script and message
// handler, the view that is given them, then the window around it. Loading comes last, once the
// scheme can answer and the signals are connected. Only the view is shown here; the window stays
// hidden until show().
void WebWindow::Impl::build() {
  const WindowSettings& ws = main_window_settings(ctx);
  namespace fs = std::filesystem;
  // Site data and cache go under the desk's own data directory instead of WebKit's default
  // folders.
  const std::string base = (fs::path(opt.data_dir) / "webkit").string();
  const std::string cache = (fs::path(opt.data_dir) / "webkit-cache").string();
  WebKitWebsiteDataManager* data = webkit_website_data_manager_new(
      "base-data-directory", base.c_str(), "base-cache-directory", cache.c_str(), nullptr);
  web_context = webkit_web_context_new_with_website_data_manager(data);
  g_object_unref(data);
  if (opt.automation) webkit_web_context_set_automation_allowed(web_context, TRUE);
  // Registered before the first load, which would otherwise find no handler for the scheme.
  webkit_web_context_register_uri_scheme(web_context, kAppScheme, &Impl::serve, this, nullptr);
  WebKitSecurityManager* sec = webkit_web_context_get_security_manager(web_context);
  webkit_security_manager_register_uri_scheme_as_secure(sec, kAppScheme);
  webkit_security_manager_register_uri_scheme_as_cors_enabled(sec, kAppScheme);

  content = webkit_user_content_manager_new();
  std::string script = kBridgeScript;
  const std::string marker = "DEV_ORIGIN";
  // Dumping gives a quoted script literal. An empty origin turns the script's test into "" !== '',
  // which is false and leaves only the app's own address.
  const std::string dev_literal = nlohmann::json(dev_origin).dump();
  // Replaces each occurrence. The search resumes behind the inserted text, so an origin that
  // contained the marker could not make the loop endless.
  for (auto at = script.find(marker); at != std::string::npos;
       at = script.find(marker, at + dev_literal.size()))
    script.replace(at, marker.size(), dev_literal);
  const std::string app_pattern = std::string(kAppOrigin) + "/*";
  const std::string dev_pattern = dev_origin + "/*";
  const char* allow[] = {app_pattern.c_str(), dev_origin.empty() ? nullptr : dev_pattern.c_str(), nullptr};
  WebKitUserScript* us = webkit_user_script_new_for_world(
      script.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME, WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START,
      kBridgeWorld, allow, nullptr);
  webkit_user_content_manager_add_script(content, us);
  webkit_user_script_unref(us);
  // Connected before the handler is registered, so that no message arrives unheard.
  g_signal_connect(content, "script-message-with-reply-received::tvdesk", G_CALLBACK(&Impl::on_call), this);
  webkit_user_content_manager_register_script_message_handler_with_reply(content, kHandlerName, kBridgeWorld);

  view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", web_context,
                                      "user-content-manager", content, "is-controlled-by-automation",
                                      opt.automation ? TRUE : FALSE, nullptr));
  // Turns the floating reference into an owned one, so the view survives the destruction of the
  // window that contains it.
  g_object_ref_sink(view);
  event_target->view = view;
  WebKitSettings* settings = webkit_web_view_get_settings(view);
  webkit_settings_set_enable_developer_extras(settings, opt.developer_extras);
  webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
  webkit_settings_set_enable_javascript(settings, TRUE);
  webkit_settings_set_enable_back_forward_navigation_gestures(settings, FALSE);
  GdkRGBA white{1.0, 1.0, 1.0, 1.0};
  // Packed as red, green, blue, alpha from the top byte down: 0x336699FF gives 0.2, 0.4, 0.6 and
  // 1.0. An alpha of 0 selects white instead of a transparent view.
  const std::uint32_t bg = ws.background_rgba;
  GdkRGBA color{((bg >> 24) & 0xff) / 255.0, ((bg >> 16) & 0xff) / 255.0, ((bg >> 8) & 0xff) / 255.0,
                (bg & 0xff) / 255.0};
  webkit_web_view_set_background_color(view, color.alpha > 0 ? &color : &white);
  g_signal_connect(view, "decide-policy", G_CALLBACK(&Impl::on_decide_policy), this);
  g_signal_connect(view, "create", G_CALLBACK(&Impl::on_create), this);
  g_signal_connect(view, "context-menu", G_CALLBACK(&Impl::on_context_menu), this);
  g_signal_connect(web_context, "download-started", G_CALLBACK(&Impl::on_download), this);
  g_signal_connect(view, "web-process-terminated", G_CALLBACK(&Impl::on_terminated), this);

  window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  // Keeps the pointer valid after GTK destroys the window on an accepted close, since the
  // destructor still uses it.
  g_object_ref_sink(window);
  gtk_window_set_title(GTK_WINDOW(window), ws.title.c_str());
  gtk_window_set_default_size(GTK_WINDOW(window), ws.width, ws.height);
  GdkGeometry hints{};
  hints.min_width = ws.min_width;
  hints.min_height = ws.min_height;
  // Only the minimum-size flag is given, so the zeroed fields of hints have no effect.
  gtk_window_set_geometry_hints(GTK_WINDOW(window), nullptr, &hints, GDK_HINT_MIN_SIZE);
  GtkCssProvider* css = gtk_css_provider_new();
  gtk_css_provider_load_from_data(css, "window { background-color: #FFFFFF; }", -1, nullptr);
  gtk_style_context_add_provider(gtk_widget_get_style_context(window), GTK_STYLE_PROVIDER(css),
                                 GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
  g_object_unref(css);
  // The pixbuf borrows the pixels without copying, so ctx.default_icon must outlive its use. Each
  // pixel takes four bytes, so a side of 32 would mean rows of 128 bytes.
  GdkPixbuf* icon =
      gdk_pixbuf_new_from_data(ctx.default_icon.data(), GDK_COLORSPACE_RGB, TRUE, 8, kDefaultIconSize,
                               kDefaultIconSize, kDefaultIconSize * 4, nullptr, nullptr);
  gtk_window_set_icon(GTK_WINDOW(window), icon);
  g_object_unref(icon);
  gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));
  g_signal_connect(window, "delete-event", G_CALLBACK(&Impl::on_delete), this);
  gtk_widget_show(GTK_WIDGET(view));
  load_start_page();
}

WebWindow::WebWindow(const AppContext& ctx, WebWindowOptions options, CommandHandler on_command,
                     Opener& opener, std::function<bool()> on_close_request)
    : impl_(std::make_unique<Impl>(ctx, std::move(options), std::move(on_command), opener,
                                   std::move(on_close_request))) {
  impl_->build();
}

WebWindow::~WebWindow() {
  // Comes first so that deliveries still queued on the main loop find no view and do nothing; they
  // hold the target and can run after this object is gone.
  impl_->event_target->view = nullptr;
  if (impl_->content) {
    g_signal_handlers_disconnect_by_data(impl_->content, impl_.get());
    webkit_user_content_manager_unregister_script_message_handler_in_world(impl_->content, kHandlerName,
                                                                           kBridgeWorld);
  }
  // Another holder could keep the view alive past impl_, so the callbacks that carry impl_ are cut
  // before the reference is dropped.
  if (impl_->view) g_signal_handlers_disconnect_by_data(impl_->view, impl_.get());
  if (impl_->window) {
    g_signal_handlers_disconnect_by_data(impl_->window, impl_.get());
    // This also takes the view out of the window; the reference from build() keeps it valid until
    // it is released below.
    gtk_widget_destroy(impl_->window);
    g_object_unref(impl_->window);
  }
  if (impl_->view) g_object_unref(impl_->view);
  if (impl_->content) g_object_unref(impl_->content);
  if (impl_->web_context) g_object_unref(impl_->web_context);
}

void WebWindow::show() {
  gtk_widget_show(impl_->window);
}
void WebWindow::unminimise() {
  gtk_window_deiconify(GTK_WINDOW(impl_->window));
}
// Presenting also shows a hidden window and asks the window manager to bring it to the front.
void WebWindow::focus() {
  gtk_window_present(GTK_WINDOW(impl_->window));
}
void WebWindow::hide() {
  gtk_widget_hide(impl_->window);
}

// The sink may be kept longer than the window; what it emits then is dropped.
std::shared_ptr<core::EventSink> WebWindow::events() const {
  return impl_->events;
}
// Borrowed: the caller gets no reference of its own and must not release the view.
WebKitWebView* WebWindow::web_view() const {
  return impl_->view;
}
GtkWindow* WebWindow::gtk_window() const {
  return GTK_WINDOW(impl_->window);
}

}  // namespace taveno::platform
