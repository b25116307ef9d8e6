// Writing events to Google: the event body byte for byte, create, update and delete through
// the desk's commands, and the guest list with the user's answer to an invitation.
#include <set>

#include "calendar/google_client.hpp"
#include "calendar/google_events.hpp"
#include "calendar/google_fixture.hpp"
#include "support/error_text.hpp"

namespace taveno::calendar {
namespace {

using testkit::FakeGoogle;
using testkit::HttpReply;
using Endpoint = testkit::FakeGoogle::Endpoint;

// Midnight UTC, 20161 days of 86400 seconds after the epoch, so adding 86400 gives exactly the
// next date.
constexpr std::int64_t kDay = 1741910400;  // 2025-03-14T00:00:00Z
// 35400 seconds after midnight, which is 09:50 UTC and the same instant as the fixture's
// kGoogleNow.
constexpr std::int64_t kTen50 = kDay + 9 * 3600 + 50 * 60;

// The last two flags choose an all-day event and an update. A create leaves out empty text and an
// empty guest list, while an update sends them so that old values are cleared. The kind of time
// not used goes out as null, which in a patch removes a start or end of the other kind. Keys come
// out sorted, so the bytes can be compared.
TEST(GoogleEventBody, ExactBytes) {
  struct Case {
    nlohmann::json body;
    std::string text;
  } cases[] = {
      {gcal_event_json("T", "", "", kDay, kDay + 86400, {}, false, "", true, false),
       R"({"end":{"date":"2025-03-15","dateTime":null,"timeZone":null},"start":{"date":"2025-03-14","dateTime":null,"timeZone":null},"summary":"T"})"},
      {gcal_event_json("", "", "", kTen50, kTen50 + 3600, {}, false, "", false, false),
       R"({"end":{"date":null,"dateTime":"2025-03-14T10:50:00Z"},"start":{"date":null,"dateTime":"2025-03-14T09:50:00Z"},"summary":""})"},
      {gcal_event_json("T", "", "", kTen50, kTen50, {"plain name"}, false, "", false, true),
       R"({"attendees":[],"description":"","end":{"date":null,"dateTime":"2025-03-14T09:50:00Z"},"location":"","start":{"date":null,"dateTime":"2025-03-14T09:50:00Z"},"summary":"T"})"},
      {gcal_event_json("T", "Notes ü", "Hall 2", kTen50, kTen50, {" ann@x.com ", "Bob", "cy@z.com"}, false,
                       "5", false, false),
       R"({"attendees":[{"email":" ann@x.com "},{"email":"cy@z.com"}],"colorId":"5","description":"Notes ü","end":{"date":null,"dateTime":"2025-03-14T09:50:00Z"},"location":"Hall 2","start":{"date":null,"dateTime":"2025-03-14T09:50:00Z"},"summary":"T"})"},
  };
  for (const Case& c : cases) EXPECT_EQ(gcal_dump(c.body), c.text);

  // Collects the request ids of two bodies built from equal arguments; two entries at the end
  // prove that each build makes a new id.
  std::set<std::string> ids;
  for (int i = 0; i < 2; ++i) {
    const nlohmann::json body = gcal_event_json("T", "", "", kDay, kDay, {}, true, "", false, false);
    const nlohmann::json& request = body["conferenceData"]["createRequest"];
    EXPECT_EQ(request["conferenceSolutionKey"], (nlohmann::json{{"type", "hangoutsMeet"}}));
    const std::string id = request["requestId"];
    // The id has the form of a version 4 UUID: 36 characters, hyphens at 8, 13, 18 and 23, and the
    // digit 4 at index 14. The size is asserted first because the checks below index into the
    // string.
    ASSERT_EQ(id.size(), 36u);
    for (std::size_t at : {8u, 13u, 18u, 23u}) EXPECT_EQ(id[at], '-') << id;
    EXPECT_EQ(id[14], '4') << id;
    EXPECT_EQ(id.find_first_not_of("0123456789abcdef-"), std::string::npos) << id;
    ids.insert(id);
  }
  EXPECT_EQ(ids.size(), 2u);
  // The start is one second past year 9999 and the end, 0, is valid, so the error names the start.
  // It is thrown while the body is built.
  EXPECT_EQ(
      testkit::error_text([] { gcal_event_json("T", "", "", 253402300800, 0, {}, false, "", false, false); }),
      "calendar error: the time 253402300800 is outside the years -9999 to 9999");
}

// Each test starts signed in, so a refusal comes from the command or from Google's reply and not
// from a missing token.
class GoogleWrites : public GoogleDesk {
 protected:
  GoogleWrites() { connect(); }

  // The arguments of a create; the update tests add an eventId to the same object. The event runs
  // from 09:50 to 10:50 UTC.
  static nlohmann::json create_args(bool add_meet, const nlohmann::json& attendees) {
    return {{"calendarId", "team#board"},
            {"summary", "Tasting"},
            {"description", ""},
            {"location", ""},
            {"startTs", kTen50},
            {"endTs", kTen50 + 3600},
            {"attendees", attendees},
            {"addMeet", add_meet},
            {"colorId", ""},
            {"allDay", false}};
  }
  std::string sent_body(Endpoint endpoint) {
    const auto sent = google_.requests(endpoint);
    return sent.empty() ? "(none)" : sent.back().body;
  }
};

// Asking for Meet adds both the conferenceData member and conferenceDataVersion=1 in the URL, and
// without it neither is sent. Guests get mail in both cases through sendUpdates=all.
TEST_F(GoogleWrites, CreateAsksForMeetOnlyWhenWantedAndAnswersNull) {
  EXPECT_EQ(answer("gcal_create_event", create_args(true, nlohmann::json::array())), nullptr);
  EXPECT_EQ(answer("gcal_create_event", create_args(false, {"bob@y.com", "no address"})), nullptr);
  const auto inserts = google_.requests(Endpoint::Insert);
  ASSERT_EQ(inserts.size(), 2u);
  EXPECT_EQ(inserts[0].target,
            "/calendar/v3/calendars/team%23board/events?sendUpdates=all&conferenceDataVersion=1");
  EXPECT_EQ(inserts[1].target, "/calendar/v3/calendars/team%23board/events?sendUpdates=all");
  // This body holds a random request id, so it is parsed and checked by member; the second body is
  // fixed and compared whole.
  const nlohmann::json meet = nlohmann::json::parse(inserts[0].body);
  EXPECT_TRUE(meet.contains("conferenceData"));
  EXPECT_FALSE(meet.contains("attendees"));
  EXPECT_EQ(inserts[1].body,
            R"({"attendees":[{"email":"bob@y.com"}],"end":{"date":null,"dateTime":"2025-03-14T10:50:00Z"},)"
            R"("start":{"date":null,"dateTime":"2025-03-14T09:50:00Z"},"summary":"Tasting"})");
  EXPECT_EQ(inserts[1].header("Content-Type"), "application/json");
  EXPECT_EQ(google_.events("team#board").size(), 2u);
}

TEST_F(GoogleWrites, UpdateSendsTheWholeStateAndAnEmptyGuestList) {
  // The stored event has a guest and a colour, so the test can tell a field that was cleared from
  // one that was left alone.
  const std::string id = google_.add_event(
      "team#board", {{"summary", "Old"}, {"colorId", "3"}, {"attendees", {{{"email", "bob@y.com"}}}}});
  nlohmann::json args = create_args(false, nlohmann::json::array());
  args["eventId"] = id;
  // With allDay set, the times 09:50 and 10:50 shrink to their UTC date, so start and end are both
  // 2025-03-14.
  args["allDay"] = true;
  EXPECT_EQ(answer("gcal_update_event", args), nullptr);
  const auto patches = google_.requests(Endpoint::Patch);
  ASSERT_EQ(patches.size(), 1u);
  EXPECT_EQ(patches[0].target, "/calendar/v3/calendars/team%23board/events/" + id + "?sendUpdates=all");
  EXPECT_EQ(
      patches[0].body,
      R"({"attendees":[],"description":"","end":{"date":"2025-03-14","dateTime":null,"timeZone":null},)"
      R"("location":"","start":{"date":"2025-03-14","dateTime":null,"timeZone":null},"summary":"Tasting"})");
  const nlohmann::json stored = google_.event("team#board", id).value();
  EXPECT_EQ(stored["attendees"], nlohmann::json::array());
  EXPECT_EQ(stored["colorId"], "3");  // an empty colour leaves Google's
}

// Times are checked before the refresh, so not even a token request goes out. The value lies below
// the lowest accepted time, -377705116800.
TEST_F(GoogleWrites, ATimeOutOfRangeSendsNothing) {
  nlohmann::json args = create_args(false, nlohmann::json::array());
  args["startTs"] = std::int64_t{-400'000'000'000};
  EXPECT_EQ(refusal("gcal_create_event", args),
            "calendar error: the time -400000000000 is outside the years -9999 to 9999");
  // The out-of-range start stays in the arguments, so the update meets the same check.
  args["eventId"] = "e1";
  EXPECT_EQ(refusal("gcal_update_event", args),
            "calendar error: the time -400000000000 is outside the years -9999 to 9999");
  EXPECT_TRUE(google_.requests().empty());
}

// An event that is already gone counts as deleted. The fake remembers deleted ids and answers 410
// for them, but 404 for an id it never had, and both end in success.
TEST_F(GoogleWrites, DeleteOfAGoneEventIsDoneAndARefusalCarriesGooglesBody) {
  const std::string id = google_.add_event("team#board", {{"summary", "X"}});
  const nlohmann::json args = {{"calendarId", "team#board"}, {"eventId", id}};
  EXPECT_EQ(answer("gcal_delete_event", args), nullptr);  // 204
  EXPECT_EQ(answer("gcal_delete_event", args), nullptr);  // 410
  EXPECT_EQ(answer("gcal_delete_event", {{"calendarId", "team#board"}, {"eventId", "never"}}),
            nullptr);  // 404
  EXPECT_TRUE(google_.events("team#board").empty());
  EXPECT_EQ(google_.requests(Endpoint::Delete).at(0).target,
            "/calendar/v3/calendars/team%23board/events/" + id + "?sendUpdates=all");
  // A refused delete shows the whole reply body, unlike the guest list command, which picks out
  // the message.
  const std::string body = R"({"error":{"code":403,"message":"Forbidden"}})";
  google_.fail(Endpoint::Delete, HttpReply::json(403, body));
  EXPECT_EQ(refusal("gcal_delete_event", args), "calendar error: 403 Forbidden: " + body);
}

// Adds nothing to its base; it gives the guest tests a suite name of their own, still signed in.
class GoogleGuests : public GoogleWrites {};

TEST_F(GoogleGuests, TheListAsThePageReadsIt) {
  const std::string none = google_.add_event("c", {{"summary", "Alone"}});
  EXPECT_EQ(answer("gcal_event_guests", {{"calendarId", "c"}, {"eventId", none}}), nlohmann::json::array());
  // The three guests cover the defaults. The first is organizer because its address equals the
  // event's organizer address, the last because of its own flag. A missing name becomes empty, a
  // missing answer becomes needsAction, and a self that is not a boolean, such as "yes", counts as
  // false.
  const std::string id = google_.add_event(
      "c",
      {{"organizer", {{"email", "org@x.com"}}},
       {"attendees",
        {{{"email", "org@x.com"}, {"responseStatus", "accepted"}},
         {{"email", "me@x.com"}, {"displayName", "Me"}, {"self", true}},
         {{"email", "flag@x.com"}, {"organizer", true}, {"responseStatus", "declined"}, {"self", "yes"}}}}});
  // The raw text is compared, not parsed JSON, so the key order and the guests' order are checked
  // too.
  EXPECT_EQ(call("gcal_event_guests", {{"calendarId", "c"}, {"eventId", id}}).text,
            R"([{"email":"org@x.com","name":"","organizer":true,"response":"accepted","self":false},)"
            R"({"email":"me@x.com","name":"Me","organizer":false,"response":"needsAction","self":true},)"
            R"({"email":"flag@x.com","name":"","organizer":true,"response":"declined","self":false}])");
  // Neither the organizer nor the attendee has an address: both empty, so it is the organizer.
  const std::string blank = google_.add_event("c", {{"attendees", {{{"displayName", "Nobody"}}}}});
  EXPECT_EQ(call("gcal_event_guests", {{"calendarId", "c"}, {"eventId", blank}}).text,
            R"([{"email":"","name":"Nobody","organizer":true,"response":"needsAction","self":false}])");
}

// A patch replaces the attendees array as a whole, so the command must send back every guest with
// all members, such as comment and additionalGuests, and change only responseStatus on the entries
// marked self.
TEST_F(GoogleGuests, RsvpAnswersEverySelfEntryAndKeepsTheRest) {
  const nlohmann::json others = {
      {"email", "org@x.com"}, {"organizer", true}, {"responseStatus", "accepted"}, {"comment", "see you"}};
  const std::string id =
      google_.add_event("c", {{"summary", "Tasting"},
                              {"attendees",
                               {others,
                                {{"email", "me@x.com"}, {"self", true}, {"responseStatus", "needsAction"}},
                                {{"email", "me-alias@x.com"}, {"self", true}, {"additionalGuests", 1}}}}});
  // Read before the command runs, since the patch must carry the etag of the version the guest
  // list was read from.
  const std::string etag = google_.event("c", id)->at("etag");
  EXPECT_EQ(answer("gcal_rsvp", {{"calendarId", "c"}, {"eventId", id}, {"response", "tentative"}}), nullptr);
  const auto patches = google_.requests(Endpoint::Patch);
  ASSERT_EQ(patches.size(), 1u);
  EXPECT_EQ(patches[0].target, "/calendar/v3/calendars/c/events/" + id + "?sendUpdates=all");
  EXPECT_EQ(patches[0].header("If-Match"), etag);
  EXPECT_EQ(
      patches[0].body,
      R"({"attendees":[{"comment":"see you","email":"org@x.com","organizer":true,"responseStatus":"accepted"},)"
      R"({"email":"me@x.com","responseStatus":"tentative","self":true},)"
      R"({"additionalGuests":1,"email":"me-alias@x.com","responseStatus":"tentative","self":true}]})");
  // The patch body holds only attendees, so the other fields of the event stay as stored.
  EXPECT_EQ(google_.event("c", id)->at("summary"), "Tasting");
}

TEST_F(GoogleGuests, RsvpRefusals) {
  const std::string none = google_.add_event("c", {{"attendees", nlohmann::json::array()}});
  const std::string not_me =
      google_.add_event("c", {{"attendees", {{{"email", "a@x.com"}, {"self", false}}}}});
  // The answer is matched with its case and checked first, so "Accepted" is refused before any
  // request.
  EXPECT_EQ(refusal("gcal_rsvp", {{"calendarId", "c"}, {"eventId", none}, {"response", "Accepted"}}),
            "calendar error: 'Accepted' is not an answer this calendar understands.");
  EXPECT_TRUE(google_.requests().empty());
  // From here on the answers are valid, so the event is fetched and its guest list decides: an
  // empty list and a list without the user get different texts, and neither leads to a patch.
  EXPECT_EQ(refusal("gcal_rsvp", {{"calendarId", "c"}, {"eventId", none}, {"response", "accepted"}}),
            "calendar error: This event has no guest list, so there is nothing to reply to.");
  EXPECT_EQ(
      refusal("gcal_rsvp", {{"calendarId", "c"}, {"eventId", not_me}, {"response", "declined"}}),
      "calendar error: You are not on the guest list for this event, so there is no invitation to answer.");
  EXPECT_TRUE(google_.requests(Endpoint::Patch).empty());
}

TEST_F(GoogleGuests, AGuestListChangedOnGoogleMeanwhileIsNotOverwritten) {
  const std::string id = google_.add_event("c", {{"attendees", {{{"email", "me@x.com"}, {"self", true}}}}});
  // The read sees the event as it was before someone added a guest on Google.
  nlohmann::json before = google_.event("c", id).value();
  // Stands for an earlier version of the event: the command repeats this etag in If-Match, and it
  // no longer equals the stored one.
  before["etag"] = "\"stale\"";
  // Only the read is replaced; the patch still reaches the model, which compares the etags and
  // answers 412.
  google_.fail(Endpoint::Get, HttpReply::json(200, before.dump()));
  EXPECT_EQ(refusal("gcal_rsvp", {{"calendarId", "c"}, {"eventId", id}, {"response", "accepted"}}),
            R"(calendar error: 412 Precondition Failed: "Precondition Failed")");
  EXPECT_FALSE(google_.event("c", id)->at("attendees")[0].contains("responseStatus"));
}

}  // namespace
}  // namespace taveno::calendar
