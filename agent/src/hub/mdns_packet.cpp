#include "hub/mdns_packet.hpp"

#include <ldns/ldns.h>

#include <cstdlib>
#include <memory>

namespace ostrel::mdns {

namespace {

struct PktFree {
  void operator()(ldns_pkt* p) const { ldns_pkt_free(p); }
};
using PktPtr = std::unique_ptr<ldns_pkt, PktFree>;
struct RrFree {
  void operator()(ldns_rr* r) const { ldns_rr_free(r); }
};
using RrPtr = std::unique_ptr<ldns_rr, RrFree>;

std::uint16_t be16(std::string_view b, std::size_t at) {
  return static_cast<std::uint16_t>((static_cast<unsigned char>(b[at]) << 8) |
                                    static_cast<unsigned char>(b[at + 1]));
}

// Walks the name at `pos`: on success `pos` is just past it (past the first
// pointer when compressed). Every pointer must lead before the run of labels
// it ends, so a walk always ends.
bool skip_name(std::string_view b, std::size_t& pos) {
  std::size_t at = pos;
  std::size_t run_start = pos;
  std::size_t length = 1;  // the root
  bool jumped = false;
  for (;;) {
    if (at >= b.size()) return false;
    const auto len = static_cast<unsigned char>(b[at]);
    if (len == 0) {
      if (!jumped) pos = at + 1;
      return true;
    }
    if ((len & 0xC0) == 0xC0) {
      if (at + 1 >= b.size()) return false;
      const std::size_t target = be16(b, at) & 0x3FFF;
      if (target >= run_start) return false;
      if (!jumped) pos = at + 2;
      jumped = true;
      at = run_start = target;
      continue;
    }
    if (len > 63) return false;
    length += len + 1;
    if (length > 255) return false;
    at += 1 + len;
  }
}

// The bounds ldns is not asked to enforce, checked before it parses.
bool check_packet(std::string_view b) {
  if (b.size() < 12) return false;
  const std::size_t questions = be16(b, 4);
  const std::size_t records = std::size_t{be16(b, 6)} + be16(b, 8) + be16(b, 10);
  if (questions + records > MAX_PACKET_RECORDS) return false;
  std::size_t pos = 12;
  for (std::size_t i = 0; i < questions; ++i) {
    if (!skip_name(b, pos) || pos + 4 > b.size()) return false;
    pos += 4;
  }
  for (std::size_t i = 0; i < records; ++i) {
    if (!skip_name(b, pos) || pos + 10 > b.size()) return false;
    const auto type = be16(b, pos);
    const std::size_t end = pos + 10 + be16(b, pos + 8);
    if (end > b.size()) return false;
    std::size_t data = pos + 10;
    if (type == TYPE_SRV) data += 6;
    if (type == TYPE_PTR || type == TYPE_SRV) {
      if (data > end || !skip_name(b, data) || data > end) return false;
    }
    pos = end;
  }
  return true;
}

Name labels_of(const ldns_rdf* rdf) {
  Name out;
  if (!rdf || ldns_rdf_get_type(rdf) != LDNS_RDF_TYPE_DNAME) return out;
  const auto* d = ldns_rdf_data(rdf);
  const std::size_t size = ldns_rdf_size(rdf);
  std::size_t at = 0;
  while (at < size && d[at] != 0 && at + 1 + d[at] <= size) {
    out.emplace_back(reinterpret_cast<const char*>(d + at + 1), d[at]);
    at += 1 + d[at];
  }
  return out;
}

std::uint16_t rdf_u16(const ldns_rdf* rdf) {
  if (!rdf || ldns_rdf_size(rdf) != 2) return 0;
  return ldns_rdf2native_int16(rdf);
}

ldns_rdf* dname_of(const Name& name) {
  std::string wire;
  for (const auto& label : name) {
    wire.push_back(static_cast<char>(label.size()));
    wire += label;
  }
  wire.push_back('\0');
  return ldns_dname_new_frm_data(static_cast<std::uint16_t>(wire.size()), wire.data());
}

std::string to_wire(ldns_pkt* pkt) {
  std::uint8_t* buf = nullptr;
  std::size_t size = 0;
  if (ldns_pkt2wire(&buf, pkt, &size) != LDNS_STATUS_OK) return {};
  std::string out(reinterpret_cast<const char*>(buf), size);
  std::free(buf);
  return out;
}

}  // namespace

std::string name_text(const Name& name) {
  std::string out;
  for (const auto& label : name) {
    for (char c : label) {
      if (c == '.' || c == '\\') out.push_back('\\');
      out.push_back(c);
    }
    out.push_back('.');
  }
  return out;
}

std::string name_key(const Name& name) {
  std::string out = name_text(name);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

namespace {

// The fields this reader keeps, or none for a record of another type or
// with data of the wrong shape.
std::optional<Record> record_of(const ldns_rr* rr) {
  Record r;
  r.name = labels_of(ldns_rr_owner(rr));
  r.type = static_cast<std::uint16_t>(ldns_rr_get_type(rr));
  r.ttl = ldns_rr_ttl(rr);
  const std::size_t count = ldns_rr_rd_count(rr);
  switch (r.type) {
    case TYPE_A:
    case TYPE_AAAA: {
      const ldns_rdf* rdf = count == 1 ? ldns_rr_rdf(rr, 0) : nullptr;
      const std::size_t want = r.type == TYPE_A ? 4 : 16;
      if (!rdf || ldns_rdf_size(rdf) != want) return std::nullopt;
      r.address.assign(reinterpret_cast<const char*>(ldns_rdf_data(rdf)), want);
      return r;
    }
    case TYPE_PTR:
      if (count != 1) return std::nullopt;
      r.target = labels_of(ldns_rr_rdf(rr, 0));
      return r;
    case TYPE_SRV:
      if (count != 4) return std::nullopt;
      r.port = rdf_u16(ldns_rr_rdf(rr, 2));
      r.target = labels_of(ldns_rr_rdf(rr, 3));
      return r;
    case TYPE_TXT:
      for (std::size_t k = 0; k < count; ++k) {
        const ldns_rdf* rdf = ldns_rr_rdf(rr, k);
        const auto* d = ldns_rdf_data(rdf);
        const std::size_t size = ldns_rdf_size(rdf);
        if (size == 0 || std::size_t{d[0]} + 1 > size) continue;
        r.txt.emplace_back(reinterpret_cast<const char*>(d + 1), d[0]);
      }
      return r;
    default: return std::nullopt;
  }
}

}  // namespace

// Records are read one at a time rather than as a whole packet: ldns's
// packet reader takes transaction signatures and EDNS records out of the
// additional section and loses all but the last of each, so bytes from the
// LAN could make the agent leak. mDNS uses neither; here they are records
// like any other, of a type nobody reads.
std::optional<Packet> read_packet(std::string_view bytes) {
  if (!check_packet(bytes)) return std::nullopt;
  const auto* wire = reinterpret_cast<const std::uint8_t*>(bytes.data());
  const std::size_t questions = be16(bytes, 4);
  const std::size_t records = std::size_t{be16(bytes, 6)} + be16(bytes, 8) + be16(bytes, 10);
  Packet out;
  out.response = (static_cast<unsigned char>(bytes[2]) & 0x80) != 0;  // the QR bit
  std::size_t pos = 12;
  for (std::size_t i = 0; i < questions + records; ++i) {
    ldns_rr* raw = nullptr;
    const auto section = i < questions ? LDNS_SECTION_QUESTION : LDNS_SECTION_ANSWER;
    if (ldns_wire2rr(&raw, wire, bytes.size(), &pos, section) != LDNS_STATUS_OK) {
      return std::nullopt;
    }
    const RrPtr rr(raw);
    if (i < questions) continue;
    if (auto r = record_of(rr.get())) out.records.push_back(std::move(*r));
  }
  return out;
}

std::string query_packet(const std::vector<Question>& questions) {
  PktPtr pkt(ldns_pkt_new());
  if (!pkt) return {};
  for (const auto& q : questions) {
    ldns_rr* rr = ldns_rr_new();
    ldns_rr_set_owner(rr, dname_of(q.name));
    ldns_rr_set_type(rr, static_cast<ldns_rr_type>(q.type));
    ldns_rr_set_class(rr, LDNS_RR_CLASS_IN);
    ldns_rr_set_question(rr, true);
    ldns_pkt_push_rr(pkt.get(), LDNS_SECTION_QUESTION, rr);
  }
  return to_wire(pkt.get());
}

std::string response_packet(const std::vector<Record>& records) {
  PktPtr pkt(ldns_pkt_new());
  if (!pkt) return {};
  ldns_pkt_set_qr(pkt.get(), true);
  ldns_pkt_set_aa(pkt.get(), true);
  for (const auto& r : records) {
    ldns_rr* rr = ldns_rr_new();
    ldns_rr_set_owner(rr, dname_of(r.name));
    ldns_rr_set_type(rr, static_cast<ldns_rr_type>(r.type));
    ldns_rr_set_class(rr, LDNS_RR_CLASS_IN);
    ldns_rr_set_ttl(rr, r.ttl);
    switch (r.type) {
      case TYPE_A:
        ldns_rr_push_rdf(
            rr, ldns_rdf_new_frm_data(LDNS_RDF_TYPE_A, r.address.size(), r.address.data()));
        break;
      case TYPE_AAAA:
        ldns_rr_push_rdf(
            rr, ldns_rdf_new_frm_data(LDNS_RDF_TYPE_AAAA, r.address.size(), r.address.data()));
        break;
      case TYPE_PTR: ldns_rr_push_rdf(rr, dname_of(r.target)); break;
      case TYPE_SRV:
        ldns_rr_push_rdf(rr, ldns_native2rdf_int16(LDNS_RDF_TYPE_INT16, 0));
        ldns_rr_push_rdf(rr, ldns_native2rdf_int16(LDNS_RDF_TYPE_INT16, 0));
        ldns_rr_push_rdf(rr, ldns_native2rdf_int16(LDNS_RDF_TYPE_INT16, r.port));
        ldns_rr_push_rdf(rr, dname_of(r.target));
        break;
      case TYPE_TXT:
        for (const auto& s : r.txt) {
          std::string data(1, static_cast<char>(s.size()));
          data += s;
          ldns_rr_push_rdf(rr, ldns_rdf_new_frm_data(LDNS_RDF_TYPE_STR, data.size(), data.data()));
        }
        break;
      default: break;
    }
    ldns_pkt_push_rr(pkt.get(), LDNS_SECTION_ANSWER, rr);
  }
  return to_wire(pkt.get());
}

}  // namespace ostrel::mdns
