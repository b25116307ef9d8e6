/*
 * Walks the XML once with libxml2's streaming reader and keeps its place by node depth: the root
 * at 0, the provider at 1, servers at 2, their fields at 3 and field text at 4. A start tag opens
 * a state, text nodes gather in a buffer, and the end tag turns the buffer into a field or moves
 * the finished server to the incoming or outgoing list. Nothing is handed out until the reader has
 * reached the end of the document, so a break near the end also discards the servers gathered
 * before it.
 */
#include "accounts/autoconfig_reader.hpp"

#include <libxml/xmlreader.h>

#include <algorithm>
#include <cstdint>
#include <memory>

#include "core/text.hpp"

namespace taveno::accounts {
namespace {

// Lets the unique_ptr free the reader on every return path, including the early ones inside the
// loop.
struct XmlReaderFree {
  void operator()(xmlTextReaderPtr r) const { xmlFreeTextReader(r); }
};

std::string fill_placeholders(std::string host, const MailAddress& address) {
  core::replace_all(host, "%EMAILADDRESS%", address.text());
  core::replace_all(host, "%EMAILLOCALPART%", address.local);
  core::replace_all(host, "%EMAILDOMAIN%", address.domain);
  return host;
}

// Digits only, so "+993" and "99 3" give none. The limit of five characters keeps the sum at 99999
// or less, so it cannot overflow before the range check; "00993" gives 993, while "0" and "65536"
// give none.
std::optional<std::uint16_t> read_port(std::string_view text) {
  if (text.empty() || text.size() > 5) return std::nullopt;
  unsigned value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<unsigned>(c - '0');
  }
  if (value < 1 || value > 65535) return std::nullopt;
  return static_cast<std::uint16_t>(value);
}

}  // namespace

std::optional<MailConfiguration> parse_autoconfig(std::string_view xml, const MailAddress& address) {
  // The reader takes an int length, hence the cap before the cast. Entity substitution is not
  // requested, so references to declared entities arrive as nodes of their own, which the loop
  // ignores.
  std::unique_ptr<xmlTextReader, XmlReaderFree> reader(
      xmlReaderForMemory(xml.data(), static_cast<int>(std::min<std::size_t>(xml.size(), INT32_MAX)), nullptr,
                         nullptr, XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING));
  if (!reader) return std::nullopt;
  MailConfiguration config;
  ServerEntry current;
  bool in_server = false;
  bool outgoing = false;
  // Stays true after the first emailProvider, so the servers of a second one are never entered.
  bool provider_done = false;
  bool in_provider = false;
  // The field being read; an empty name means that text and end tags at field level are ignored.
  std::string field;
  std::string value;
  int root_seen = 0;
  int status;
  while ((status = xmlTextReaderRead(reader.get())) == 1) {
    const int type = xmlTextReaderNodeType(reader.get());
    const int depth = xmlTextReaderDepth(reader.get());
    const char* raw_name = reinterpret_cast<const char*>(xmlTextReaderConstLocalName(reader.get()));
    const std::string name = raw_name ? raw_name : "";
    // An element written as <x/> gets no end-tag node, so each branch below that opens a state
    // must also close it at once for an empty one.
    const bool empty = xmlTextReaderIsEmptyElement(reader.get()) == 1;
    if (type == XML_READER_TYPE_ELEMENT) {
      if (depth == 0) {
        if (root_seen++ || name != "clientConfig") return std::nullopt;  // a captive portal's page, say
      } else if (depth == 1 && name == "emailProvider" && !provider_done) {
        in_provider = !empty;
        provider_done = true;
      } else if (depth == 2 && in_provider && (name == "incomingServer" || name == "outgoingServer")) {
        current = ServerEntry{};
        // The returned string belongs to the caller and needs xmlFree, unlike the text value
        // further down, which the reader keeps.
        const xmlChar* t = xmlTextReaderGetAttribute(reader.get(), reinterpret_cast<const xmlChar*>("type"));
        if (t) {
          current.type = core::ascii_lower(core::trim_white_space(reinterpret_cast<const char*>(t)));
          xmlFree(const_cast<xmlChar*>(t));
        }
        outgoing = name == "outgoingServer";
        in_server = true;
        if (empty) {
          (outgoing ? config.outgoing : config.incoming).push_back(current);
          in_server = false;
        }
      } else if (depth == 3 && in_server) {
        field = name;
        value.clear();
        if (empty) field.clear();
      }
    } else if ((type == XML_READER_TYPE_TEXT || type == XML_READER_TYPE_CDATA ||
                type == XML_READER_TYPE_SIGNIFICANT_WHITESPACE) &&
               depth == 4 && in_server && !field.empty()) {
      // Appended, not assigned: "imap." followed by a CDATA section "example.org" comes as two
      // nodes of one value.
      const xmlChar* text = xmlTextReaderConstValue(reader.get());
      if (text) value += reinterpret_cast<const char*>(text);
    } else if (type == XML_READER_TYPE_END_ELEMENT) {
      if (depth == 3 && in_server && !field.empty()) {
        const std::string trimmed(core::trim_white_space(value));
        if (field == "hostname") {
          std::string host = fill_placeholders(trimmed, address);
          // A "%" that is left means a placeholder this reader does not fill, so the entry is kept
          // without a host name. With the domain example.org, "imap.%EMAILDOMAIN%" becomes
          // "imap.example.org", but "%OTHER%.example.org" gives none.
          current.hostname =
              host.find('%') == std::string::npos ? std::optional<std::string>(host) : std::nullopt;
        } else if (field == "port") {
          current.port = read_port(trimmed);
        } else if (field == "socketType") {
          current.socket_type = trimmed;
        }
        field.clear();
      } else if (depth == 2 && in_server) {
        (outgoing ? config.outgoing : config.incoming).push_back(current);
        in_server = false;
      } else if (depth == 1 && in_provider) {
        in_provider = false;
      }
    }
  }
  // The reader ends with 0 at a proper end of the document and with a negative status on a parse
  // error.
  if (status != 0 || root_seen == 0) return std::nullopt;
  return config;
}

}  // namespace taveno::accounts
