// Replaced as the containers arrive.
