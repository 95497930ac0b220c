/*
 * Turns configuration text into a Config and indexes its peers. ParseConfig removes a byte-order
 * mark, then ConfigParser walks the JSON through the reader's ReadObject and ReadArray callbacks.
 * Top-level scalars go straight into the Config. Templates stay in the parser so that later share
 * lists can name them. Each peer gathers its shares in a map keyed by name, applies its "writes"
 * grants, and then moves the shares out in key order. Reader failures become E_PARSE with a line
 * and column from TextPosition, and BuildIndexes then refuses duplicate peers.
 */
#include "config/config.h"

#include <algorithm>
#include <set>

#include "config/json.h"
#include "core/error.h"
#include "core/format.h"
#include "core/text.h"

namespace OST {
namespace {

using ShareMap = std::map<std::string, ShareCfg>;

bool IsNested(const JsonValue& value) { return value.kind == JSON_OBJECT || value.kind == JSON_ARRAY; }

[[noreturn]] void ThrowUnknownField(const std::string& name, const JsonValue& value) {
  OST_THROW(Error(E_INVAL, "Unknown field").Add("field", name).Add("value", value.text));
}

// Leading blanks are skipped and anything after the digits is ignored, as
// the file format has always allowed ("4000 " or "4000/tcp" read as 4000).
// A value with no digits, or one that is no TCP port, is refused rather than
// turned into 0 (no listening) or cut to 16 bits (some other port).
int32_t ParseListen(const std::string& text) try {
  size_t i = 0;
  while (i < text.size() && (text[i] == ' ' || (text[i] >= '\t' && text[i] <= '\r'))) ++i;
  bool negative = false;
  // A sign is read but only zero may be negative, so "-0" gives 0, "+80" gives 80 and "-80" is
  // refused below.
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
  const size_t digits = i;
  int64_t value = 0;
  for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
    value = value * 10 + (text[i] - '0');
    // Stopping at the first value above 65535 keeps the sum bounded however many digits follow;
    // "99999" stops here with 99999, which the test below refuses.
    if (value > 65535) break;
  }
  // i == digits means no digit came after the blanks and sign, as for "", " " or "tcp".
  if (i == digits || value > 65535 || (negative && value != 0)) {
    OST_THROW(Error(E_INVAL, "Invalid listen port").Add("listen", text));
  }
  return static_cast<int32_t>(value);
}
OST_TRAIL

class ConfigParser {
 public:
  ConfigParser(buffer_context& context, Config& config) : context_(context), config_(config) {}

  void Run() {
    ReadObject(context_, [this](const std::string& name, const JsonValue& value) { TopMember(name, value); });
  }

 private:
  // Scalars given as an object or array are left unparsed on purpose: the
  // reader then refuses them with "Nested object or array not parsed".
  void TopMember(const std::string& name, const JsonValue& value) {
    if (name == "id") {
      if (!IsNested(value)) config_.id = HexFromString(value.text);
    } else if (name == "listen") {
      if (!IsNested(value)) config_.listen = ParseListen(value.text);
    } else if (name == "relays") {
      // The list is appended to, so a repeated "relays" key adds to the earlier entries.
      ReadTextList(config_.relays);
    } else if (name == "templates") {
      ReadArray(context_, [this](const JsonValue&) { ReadTemplate(); });
    } else if (name == "peers") {
      ReadArray(context_, [this](const JsonValue&) { ReadPeer(); });
    } else {
      ThrowUnknownField(name, value);
    }
  }

  void ReadTextList(std::vector<std::u32string>& into) {
    ReadArray(context_, [&into](const JsonValue& value) {
      if (!IsNested(value)) into.push_back(string8to32(value.text));
    });
  }

  static void AddShare(ShareMap& into, const ShareCfg& share) {
    const std::string key = share.name.ToString();
    // Share names clash by their ToString text; the first share added under a name is kept and the
    // second throws.
    if (!into.emplace(key, share).second) {
      OST_THROW(Error(E_EXIST, "Duplicate share point name").Add("name", key));
    }
  }

  // A shares list: share objects and names of templates defined earlier.
  void ReadShares(ShareMap& into) {
    ReadArray(context_, [this, &into](const JsonValue& value) {
      if (value.kind == JSON_OBJECT) {
        AddShare(into, ReadShare());
      } else if (value.kind != JSON_ARRAY) {
        // Only templates already finished are in templates_, so a name must be defined earlier in
        // the text, and a template cannot name itself.
        const auto found = templates_.find(value.text);
        if (found == templates_.end()) OST_THROW(Error(E_INVAL, "Share is not defined").Add("share", value.text));
        // Each share is copied into `into`, so later changes to these copies leave the template
        // unchanged.
        for (const auto& [key, share] : found->second.shares) AddShare(into, share);
      }
    });
  }

  ShareCfg ReadShare() {
    ShareCfg share;
    share.pathForm = SHARE_PATH_MISSING;  // until a "path" says otherwise
    ReadObject(context_, [&share](const std::string& name, const JsonValue& value) {
      if (name == "name") {
        if (!IsNested(value)) share.name = Path::FromUtf8(value.text);
      } else if (name == "path") {
        if (!IsNested(value)) {
          share.path = Path::FromUtf8(value.text);
          // "" gives MISSING, "/srv/docs" gives ABSOLUTE, and "docs" gives RELATIVE.
          share.pathForm = value.text.empty()            ? SHARE_PATH_MISSING
                           : value.text.starts_with('/') ? SHARE_PATH_ABSOLUTE
                                                         : SHARE_PATH_RELATIVE;
        }
      } else if (name == "write") {
        // Only the reader's integer is looked at; any non-zero value grants write access.
        share.write = value.integer != 0;
      } else {
        ThrowUnknownField(name, value);
      }
    });
    // This runs after the whole object is read, so "name" and "path" may come in either order; a
    // share without a name takes the last path component.
    if (share.name.Empty()) {
      if (share.path.Empty()) OST_THROW(Error(E_INVAL, "Share name for root path should not be empty"));
      share.name = share.path.Last();
    }
    return share;
  }

  void ReadTemplate() {
    TemplateCfg tmpl;
    ReadObject(context_, [this, &tmpl](const std::string& name, const JsonValue& value) {
      if (name == "name") {
        if (!IsNested(value)) tmpl.name = value.text;
      } else if (name == "shares") {
        ReadShares(tmpl.shares);
      } else {
        ThrowUnknownField(name, value);
      }
    });
    // The name is checked only after the object ends, so "shares" may come before "name".
    if (tmpl.name.empty()) OST_THROW(Error(E_INVAL, "Template name is not specified"));
    const std::string key = tmpl.name;
    if (!templates_.emplace(key, std::move(tmpl)).second) {
      OST_THROW(Error(E_EXIST, "Duplicate share name").Add("name", key));
    }
  }

  void ReadPeer() {
    PeerCfg peer;
    ShareMap shares;
    // A set, so a share named twice in "writes" is granted once.
    std::set<std::string> writes;
    ReadObject(context_, [&](const std::string& name, const JsonValue& value) {
      if (name == "id") {
        if (!IsNested(value)) peer.id = HexFromString(value.text);
      } else if (name == "name") {
        if (!IsNested(value)) peer.name = value.text;
      } else if (name == "secret") {
        if (!IsNested(value)) peer.secret = value.text;
      } else if (name == "shares") {
        ReadShares(shares);
      } else if (name == "writes") {
        ReadArray(context_, [&writes](const JsonValue& item) {
          if (!IsNested(item)) writes.insert(item.text);
        });
      } else if (name == "addrs") {
        ReadTextList(peer.addrs);
      } else {
        ThrowUnknownField(name, value);
      }
    });
    // An absent "id" stays 0 and is refused the same way as an explicit 0.
    if (peer.id == 0) OST_THROW(Error(E_INVAL, "Peer ID is not specified"));
    if (peer.name.empty()) peer.name = HexToString(peer.id, true);
    // The shares are this peer's own copies, so a grant here never reaches
    // the template they came from.
    for (const std::string& write : writes) {
      // Grants are applied after the whole peer object is read, so "writes" may come before
      // "shares".
      const auto found = shares.find(write);
      if (found == shares.end()) OST_THROW(Error(E_INVAL, "Unknown share for write access").Add("share", write));
      found->second.write = true;
    }
    // Walking the map yields the shares in byte order of their names, which is the order PeerCfg
    // promises.
    for (auto& [key, share] : shares) peer.shares.push_back(std::move(share));
    config_.peers.push_back(std::move(peer));
  }

  buffer_context& context_;
  Config& config_;
  std::map<std::string, TemplateCfg> templates_;  // the templates defined so far
};

[[noreturn]] void ThrowParseFailure(const std::string& body, const char* what, size_t offset) {
  size_t line = 0;
  size_t column = 0;
  // The offset is into the body with its byte-order mark already removed, as the reader saw it.
  TextPosition(body, offset, line, column);
  OST_THROW(Error(E_PARSE, "Could not parse configuration")
                .Add("what", what)
                .Add("offset", std::to_string(offset))
                .Add("line", std::to_string(line))
                .Add("column", std::to_string(column)));
}

}  // namespace

const PeerCfg* Config::FindPeerCfgById(uint64_t peerId) const {
  const auto found = byId_.find(peerId);
  // The indexes store positions in `peers`, so an edit to `peers` without BuildIndexes leaves them
  // pointing at the wrong entries.
  return found == byId_.end() ? nullptr : &peers[found->second];
}

const PeerCfg* Config::FindPeerCfgByName(const std::string& peerName) const {
  const auto found = byName_.find(peerName);
  return found == byName_.end() ? nullptr : &peers[found->second];
}

const PeerCfg& Config::PeerCfgById(uint64_t peerId) const try {
  const PeerCfg* peer = FindPeerCfgById(peerId);
  if (peer == nullptr) OST_THROW(Error(E_NOENT, "Peer not found").Add("id", HexToString(peerId, false)));
  return *peer;
}
OST_TRAIL

void Config::BuildIndexes() try {
  // The indexes are cleared first and the new ones are built in locals and moved in only at the
  // end, so a throw leaves both empty.
  byName_.clear();
  byId_.clear();
  std::map<std::string, size_t> byName;
  std::map<uint64_t, size_t> byId;
  for (size_t i = 0; i < peers.size(); ++i) {
    const PeerCfg& peer = peers[i];
    // The name is tested before the id, so a peer that repeats both is reported as a duplicate
    // name.
    if (!byName.emplace(peer.name, i).second) {
      OST_THROW(Error(E_EXIST, "Duplicate peer name").Add("name", peer.name).Add("id", HexToString(peer.id, false)));
    }
    if (!byId.emplace(peer.id, i).second) {
      OST_THROW(Error(E_EXIST, "Duplicate peer id").Add("id", HexToString(peer.id, false)).Add("name", peer.name));
    }
  }
  byName_ = std::move(byName);
  byId_ = std::move(byId);
}
OST_TRAIL

void TextPosition(const std::string& text, size_t offset, size_t& line, size_t& column) {
  // Index of the last line break at or before the offset, plus one (0: the
  // start of the text, which counts as a break at index -1).
  size_t afterBreak = 0;
  // offset + 1 includes a line break that sits at the offset itself; the bound is cut to the text
  // size for an offset at or past the end.
  const size_t end = std::min(offset + 1, text.size());
  for (size_t i = 0; i < end; ++i) {
    if (text[i] == '\r' || text[i] == '\n') afterBreak = i + 1;
  }
  column = offset + 1 - afterBreak;
  // Only line feeds count as lines, so "\r\n" moves down one line and a lone "\r" only resets the
  // column.
  line = 1 + static_cast<size_t>(std::count(text.begin(), text.begin() + afterBreak, '\n'));
}

std::unique_ptr<Config> ParseConfig(const std::string& text) try {
  std::string body = text;
  // The mark is removed before parsing, so error offsets count from the first byte after it.
  if (body.size() >= 3 && body.compare(0, 3, "\xEF\xBB\xBF") == 0) body.erase(0, 3);
  auto config = std::make_unique<Config>();
  buffer_context context(body);
  ConfigParser parser(context, *config);
  try {
    parser.Run();
  } catch (const parse_error& e) {
    ThrowParseFailure(body, e.what(), e.Offset());
  } catch (const unexpected_end& e) {
    ThrowParseFailure(body, e.what(), e.Offset());
  }
  // If this throws, the unique_ptr frees the Config and the caller gets no partial result.
  config->BuildIndexes();
  return config;
}
OST_TRAIL

std::string SharePathWarning(const std::string& peer, const ShareCfg& share) {
  // Every form is handled in the switch; an absolute path falls through to the empty string,
  // meaning no warning.
  switch (share.pathForm) {
    case SHARE_PATH_MISSING:
      return Format("Share {} of peer {} has no path: it shares the host root directory", share.name, peer);
    case SHARE_PATH_RELATIVE:
      return Format("Share {} of peer {} has a relative path: it shares {}", share.name, peer, share.path.ToUnix8());
    case SHARE_PATH_ABSOLUTE:
      break;
  }
  return "";
}

std::string ToString(const ShareCfg& share) {
  return "{name=" + share.name.ToString() + ",path=" + share.path.ToString() +
         ",write=" + (share.write ? "true" : "false") + "}";
}

std::string ToString(const PeerCfg& peer) {
  // The secret is left out of the output on purpose, so this text can be logged.
  return "{name=" + peer.name + ",id=" + HexToString(peer.id, false) + ",shares=" + ToString(peer.shares) +
         ",addrs=" + ToString(peer.addrs) + "}";
}

std::string ToString(const Config& config) {
  return "{id=" + HexToString(config.id, false) + ",listen=" + std::to_string(config.listen) +
         ",relays=" + ToString(config.relays) + ",peers=" + ToString(config.peers) + "}";
}

}  // namespace OST
