// The adapter tools' catalogue entries. Fixed data: the same whether or not any adapter is
// installed, configured or enabled. Every argument schema is just its type.
#include <initializer_list>
#include <utility>

#include "adapters/runner.h"

namespace halvenor::adapters {

namespace {

using Prop = std::pair<const char*, const char*>;  // name, JSON type

// Builds one catalogue record from a name, a description, the argument list and the names of the
// arguments a caller must give. It fills the schema from the inside out: properties first, then
// the object around them, then the optional required list.
Json entry(const char* name, const char* description, std::initializer_list<Prop> props,
           std::initializer_list<const char*> required) {
    Json properties = Json::object();
    // Each pair becomes one member keyed by argument name, so {"timeout_ms", "integer"} turns into
    // "timeout_ms": {"type": "integer"}. A name given twice would keep only its last type.
    for (const auto& [n, type] : props) properties[n] = Json{{"type", type}};
    Json schema{{"type", "object"}, {"properties", std::move(properties)}};
    // With no mandatory arguments the key is left out altogether rather than written as an empty
    // array.
    if (required.size() > 0) {
        schema["required"] = Json::array();
        for (const char* r : required) schema["required"].push_back(r);
    }
    return Json{{"name", name}, {"description", description}, {"inputSchema", std::move(schema)}};
}

}  // namespace

// Builds the whole list afresh on each call and reads no state, so a caller may change its copy
// freely. The entries keep the order of the push_back calls.
Json tool_definitions() {
    Json list = Json::array();
    // Takes no arguments: its schema still carries an empty properties object, but no required
    // key.
    list.push_back(
        entry("adapters_list", "Discover installed headless host tools (browser, Blender, custom CLIs)", {}, {}));
    // Both url and html_path are optional, so the schema alone accepts a call with neither or with
    // both.
    list.push_back(entry("headless_browser_dump_dom",
                         "Render a URL or VFS HTML file in headless Chromium and return the DOM",
                         {{"session", "string"},
                          {"url", "string"},
                          {"html_path", "string"},
                          {"output", "string"},
                          {"snapshot", "boolean"},
                          {"timeout_ms", "integer"}},
                         {}));
    // Adds width and height to the page arguments; timeout_ms is declared only for the DOM dump.
    list.push_back(entry("headless_browser_screenshot", "Capture a PNG screenshot into the session VFS",
                         {{"session", "string"},
                          {"url", "string"},
                          {"html_path", "string"},
                          {"output", "string"},
                          {"width", "integer"},
                          {"height", "integer"},
                          {"snapshot", "boolean"}},
                         {}));
    list.push_back(entry("headless_browser_pdf", "Export a page to PDF in the session VFS",
                         {{"session", "string"},
                          {"url", "string"},
                          {"html_path", "string"},
                          {"output", "string"},
                          {"snapshot", "boolean"}},
                         {}));
    // The trailing list makes scene mandatory; the other arguments may be left out.
    list.push_back(entry("headless_blender_render", "Render a .blend scene headlessly into the VFS",
                         {{"session", "string"},
                          {"scene", "string"},
                          {"output", "string"},
                          {"frame", "integer"},
                          {"snapshot", "boolean"}},
                         {"scene"}));
    // Here script is mandatory and scene is optional, the reverse of the weight scene has in the
    // render entry. The arrays args and outputs say nothing about their element type.
    list.push_back(entry("headless_blender_python", "Run a Python script in background Blender against VFS files",
                         {{"session", "string"},
                          {"script", "string"},
                          {"scene", "string"},
                          {"output", "string"},
                          {"args", "array"},
                          {"outputs", "array"},
                          {"snapshot", "boolean"}},
                         {"script"}));
    // Only name is mandatory. Files can be given one by one through inputs or, by the
    // stage_workspace flag, as a whole workspace.
    list.push_back(entry("headless_custom_run", "Run a configured custom headless CLI with VFS staging",
                         {{"session", "string"},
                          {"name", "string"},
                          {"args", "array"},
                          {"inputs", "array"},
                          {"outputs", "array"},
                          {"stage_workspace", "boolean"},
                          {"snapshot", "boolean"}},
                         {"name"}));
    return list;
}

}  // namespace halvenor::adapters
