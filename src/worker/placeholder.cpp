// Removed once the first driver source lands.
