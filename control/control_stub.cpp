// Placeholder until the value stream lands.
