-- Tables of the service's records. Safe to apply again: every statement
-- leaves an existing object as it is. The stores tell a client's mistakes
-- apart by the constraints' names (users.cpp, posts.cpp): they are spelt out
-- here as PostgreSQL would name them anyway, so that a database made before
-- they were has the same.

CREATE TABLE IF NOT EXISTS users (
    id            bigserial   PRIMARY KEY,
    username      text        NOT NULL CONSTRAINT users_username_key UNIQUE,
    email         text        NOT NULL CONSTRAINT users_email_key UNIQUE,
    -- Argon2id hash in the encoded form of crypto_pwhash_str; never the password.
    password_hash text        NOT NULL,
    created_at    timestamptz NOT NULL DEFAULT now()
);

CREATE TABLE IF NOT EXISTS posts (
    id         bigserial   PRIMARY KEY,
    title      text        NOT NULL,
    content    text        NOT NULL,
    user_id    bigint      NOT NULL CONSTRAINT posts_user_id_fkey REFERENCES users (id),
    tags       text[]      NOT NULL DEFAULT '{}',
    created_at timestamptz NOT NULL DEFAULT now(),
    updated_at timestamptz NOT NULL DEFAULT now()
);

CREATE INDEX IF NOT EXISTS posts_user_id_idx ON posts (user_id);
