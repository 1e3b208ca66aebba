// The block page: its embedded template, the user properties it shows, and
// the rendered page that every 403 answer carries.
#pragma once

#include <map>
#include <memory>
#include <string>

namespace blockpage {

// Process initialisation: loads the template ("blockpage.html") into
// blockpageData, sets blockpage to the raw template text and userProperties
// to the four keys with empty values. Call once, before anything else.
void initBlockpage();

// The current rendered page; a whole text, old or new, never a half one.
std::shared_ptr<const std::string> currentBlockpage();

// Adds or overwrites the given properties (never removes a key).
void mergeUserProperties(const std::map<std::string, std::string>& properties);

// A copy of userProperties.
std::map<std::string, std::string> userPropertiesSnapshot();

// Renders the template over userProperties and stores the result as the page.
void regenerateBlockpage();

}  // namespace blockpage
