/*
 * Turns one agent's leads into buyer cards. Loading first requires the stored sign-in and checks
 * the agent id, since the id is spliced into the query filter as text, and then reads the
 * project's listing page by page, adding one card per row in the order received. A refused or
 * unreadable page throws out of the listing, so the caller gets the whole list or an error, never
 * part of it.
 */
#include "cloud/agent_buyers.hpp"

#include <optional>
#include <string_view>

#include "cloud/agent_calls.hpp"
#include "core/app_error.hpp"
#include "core/text.hpp"
#include "db/json_reader.hpp"

namespace taveno::cloud {
namespace {

// The id after created_at breaks ties, so buyers created at the same moment keep one fixed order
// and cannot swap places between two pages.
constexpr const char* kBuyerColumns =
    "&select=id,company,country,buyer_type,fit_reason,public_contact,status,contact_status,mailbox,"
    "outreach_ready,released_to_outreach,pipeline_stage,created_at&order=created_at.desc,id";

}  // namespace

nlohmann::ordered_json buyer_card(const db::AgentBuyer& buyer) {
  static const nlohmann::ordered_json kNone;
  // A missing public_contact is replaced by a shared JSON null, so the lookups below need no
  // separate path for it.
  const nlohmann::ordered_json& contact = buyer.public_contact ? *buyer.public_contact : kNone;
  // Points at the shared null or into the buyer's own JSON, so it must not outlive the buyer.
  const nlohmann::ordered_json* person = &kNone;
  if (contact.is_object()) {
    auto it = contact.find("suggested_person");
    if (it != contact.end()) person = &*it;
  }
  nlohmann::ordered_json card = nlohmann::ordered_json::object();
  card["id"] = buyer.id;
  card["company"] = buyer.company.value_or("");
  card["country"] = buyer.country.value_or("");
  card["buyer_type"] = buyer.buyer_type.value_or("");
  card["fit_reason"] = buyer.fit_reason.value_or("");
  // Lowered as the leads are, so the page finds the company among its own records; the person's
  // own address is shown as the cloud wrote it.
  card["email"] = core::unicode_lower(db::contact_text(contact, "email"));
  card["suggested_name"] = db::contact_text(*person, "name");
  card["suggested_role"] = db::contact_text(*person, "role");
  card["suggested_email"] = db::contact_text(*person, "email");
  card["person"] = db::contact_text(contact, "name");
  card["website"] = db::contact_text(contact, "website");
  card["status"] = buyer.status.value_or("");
  // Absent columns get a word the page can show rather than a null: a row with neither column set
  // reads "none" here and "unknown" for the mailbox, and its two flags read false.
  card["contact_status"] = buyer.contact_status.value_or("none");
  card["mailbox"] = buyer.mailbox.value_or("unknown");
  card["outreach_ready"] = buyer.outreach_ready.value_or(false);
  card["released"] = buyer.released_to_outreach.value_or(false);
  card["pipeline_stage"] = buyer.pipeline_stage.value_or("");
  card["created_at"] = buyer.created_at.value_or("");
  return card;
}

nlohmann::ordered_json load_agent_buyers(const std::string& agent_id) {
  const db::Conn conn = require_agents_sign_in();
  check_agent_id(agent_id);
  nlohmann::ordered_json cards = nlohmann::ordered_json::array();
  // Read in pages, as one agent may have found more buyers than one answer holds.
  agents_project_listing(
      conn, "/rest/v1/leads_app?agent_id=eq." + agent_id + kBuyerColumns, [&](const CloudReply& page) {
        if (!page.success())
          throw core::AppError::other(refusal_text("Couldn't load this agent's buyers", page, 160));
        std::vector<db::AgentBuyer> rows;
        try {
          rows = db::read_json<std::vector<db::AgentBuyer>>(page.body, db::ErrorPosition::Appended);
        } catch (const db::JsonReadError&) {
          throw core::AppError::other(kDecodingErrorText);
        }
        for (const db::AgentBuyer& row : rows) cards.push_back(buyer_card(row));
        // The pager is given this page's row count, not the running total of cards.
        return rows.size();
      });
  return cards;
}

nlohmann::ordered_json taveno_agent_buyers_command(const core::Args& args, core::Ctx&) {
  return load_agent_buyers(args.text("agentId"));
}

}  // namespace taveno::cloud
